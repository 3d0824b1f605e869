# What the job scripts of lumarq-slurm share (lumarq-task.sh, lumarq-merge-job.sh), and
# lumarq-slurm itself: the settings file a submission writes, the words of lumarq-merge's answers,
# the on-disk shader cache, the note on a run that was killed, the features' bands. Sourced, never
# run.

me=lumarq-slurm

# The keys a settings file may hold; the two lists take a line each per word.
farm_keys=" workdir suffix round round_tasks tasks passes from count every region still merge out raw features "
farm_keys+="noise group_size groups self sbatch_dir "

# The settings lumarq-slurm wrote, as variables of these names: KEY=VALUE a line, with a backslash
# in a value written as \\ and a line break as \n, after a first line of comment. Nothing of it
# runs: a value is only ever a value. next_arg and sbatch_arg lines make the lists next_args and
# sbatch_args.
read_settings() {
    local line key
    next_args=() sbatch_args=()
    while IFS= read -r line; do
        key=${line%%=*}
        case $key in
            '#'*) ;;
            next_arg) printf -v line %b "${line#*=}"; next_args+=("$line") ;;
            sbatch_arg) printf -v line %b "${line#*=}"; sbatch_args+=("$line") ;;
            *)
                case $farm_keys in
                    *" $key "*) printf -v "$key" %b "${line#*=}" ;;
                    *) echo "$me: $1 holds '$key', which is no setting of $me: the job scripts and the command that wrote it differ; submit again" >&2
                       exit 1 ;;
                esac ;;
        esac
    done <"$1" || { echo "$me: cannot read the job's settings $1" >&2; exit 1; }
}

# One setting as read_settings reads it; a list gives every word a line of its own.
write_setting() {
    local key=$1 value
    shift
    for value in "$@"; do
        value=${value//\\/\\\\}
        printf '%s=%s\n' "$key" "${value//$'\n'/\\n}"
    done
}

# The KEY=VALUE words of one line of lumarq-merge's answers, in the array `word`; a why= holds
# the rest of the line.
declare -A word=()
read_words() {
    local line=$1 pair pairs
    word=()
    if [[ $line == *" why="* ]]; then
        word[why]=${line#* why=}
        line=${line%%" why="*}
    fi
    read -r -a pairs <<<"$line"
    for pair in "${pairs[@]}"; do word[${pair%%=*}]=${pair#*=}; done
}

now() { date "+%F %T.%3N"; }

# The work folder holds a job's log too: a job that fails with no room left there (under 64 kB)
# may have lost its last words, and leaves them in its Slurm comment as well, which squeue (%k)
# and scontrol show. For an EXIT trap, with AGAIN the command that runs the job again.
no_room_note() {
    local status=$? free size
    [ "$status" -ne 0 ] && [ -n "${SLURM_JOB_ID:-}" ] || return 0
    free=$(stat -f -c '%a %S' -- "$workdir" 2>/dev/null) && read -r free size <<<"$free" &&
        [ $((free * size)) -lt 65536 ] || return 0
    "$sbatch_dir/scontrol" update JobId="$SLURM_JOB_ID" \
        Comment="$me: no room left in $workdir for the job's files or its log: make room there, then run it again: $1" \
        >/dev/null 2>&1 || true
}

# Nearly all of a task's cold start is the driver compiling the path tracer at its first draw; Mesa
# keeps the result in an on-disk cache, by default in the home folder, which a cluster's nodes
# usually share: from then on a task starts in about a second. A job keeps the submitter's
# MESA_SHADER_CACHE_DIR; where the default cannot be written (no home folder on the node, a
# read-only one) it uses one in the work folder, which the farm's requeued tasks, retries, later
# rounds and merge job then share.
shader_cache() {
    local c
    [ -n "${MESA_SHADER_CACHE_DIR:-}" ] || { c=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}}; [ -n "$c" ] && mkdir -p "$c" 2>/dev/null && [ -w "$c" ]; } ||
        export MESA_SHADER_CACHE_DIR=$workdir/shader-cache
}

# llvmpipe draws with one thread per CPU it sees; on a shared node it is held to the CPUs Slurm
# allotted.
node_threads() {
    export LP_NUM_THREADS=${LP_NUM_THREADS:-${SLURM_CPUS_ON_NODE:-}}
    [ -n "$LP_NUM_THREADS" ] || unset LP_NUM_THREADS
}

# A run killed outright (SIGKILL, a memory limit, a node that died) leaves lumarq-still's run file
# (--run-file) behind: the next run of the job says so before it starts. killed_note RUNFILE WHO
# LOST.
killed_note() {
    [ -e "$1" ] || return 0
    echo "$me: the run before this one of $2 ended without a last word from lumarq-still: it was killed (SIGKILL, a memory limit, or its node failed) and $3" >&2
    rm -f "$1"
}

# The picture as the job that writes it runs lumarq-still, from the sum of every pass.
picture_args() {
    picture=(--resume "$1" --passes 0 --out "$out" --quiet)
    [ -z "$region" ] || picture+=(--region "$region")
    [ -z "$raw" ] || picture+=(--denoise --raw-out "$raw" --features "$features")
}

# With --denoise, the denoiser's features are drawn by the tasks of the array, a band of the
# region's rows each beside its passes, while DIR/features.exr is not there: features of a pixel
# are the same in any window, so the bands joined are the file a single run draws. Band I of N,
# as X,Y,W,H: rows I * H / N to (I + 1) * H / N of the region; nothing for a task whose band is
# empty (more tasks than rows).
feature_band() {
    local x=0 y=0 w=1920 h=1080 a b
    [ -z "$region" ] || IFS=, read -r x y w h <<<"$region"
    a=$(($1 * 10#$h / $2)) b=$((($1 + 1) * 10#$h / $2))
    [ "$b" -le "$a" ] || echo "$((10#$x)),$((10#$y + a)),$((10#$w)),$((b - a))"
}
feature_bands() {   # the band files of this round's tasks, in order
    local k
    bands=()
    for ((k = 0; k < round_tasks; k++)); do
        [ -z "$(feature_band "$k" "$round_tasks")" ] || bands+=("$workdir/features-$k.exr")
    done
}

# Before the picture: the bands joined into DIR/features.exr when it is not there. lumarq-merge
# checks them as it checks sums; whatever it refuses (a band missing or damaged) leaves the
# picture to draw the features itself, and the same bits come out.
join_features() {
    [ ! -e "$features" ] || return 0
    feature_bands
    [ ${#bands[@]} -gt 0 ] || return 0
    if "$merge" --join-features -o "$features" "${bands[@]}"; then
        rm -f "${bands[@]}"
    else
        echo "$me: the tasks' bands of the features were not joined (see above): the picture draws the features itself" >&2
    fi
}

# Writes the picture: lumarq-still with the arguments given, after the features' bands are joined.
# The picture's lumarq-still runs with --quiet, which spares it the noise estimate, so this says
# whether it read the features or drew them: it writes the file, a new one renamed over the old,
# only when it drew them.
write_picture() {
    [ -n "$features" ] || { "$still" "$@"; return; }
    local before after
    join_features
    before=$(stat -c '%d %i %y' -- "$features" 2>/dev/null)
    "$still" "$@" || return
    after=$(stat -c '%d %i %y' -- "$features" 2>/dev/null)
    if [ -n "$before" ] && [ "$before" = "$after" ]; then
        echo "$me: the picture read the features from $features" >&2
    elif [ -z "$after" ]; then
        echo "$me: the picture drew the features itself and could not keep them in $features (see above): a later picture draws them again" >&2
    else
        echo "$me: the picture drew the features itself and wrote them to $features" >&2
    fi
}
