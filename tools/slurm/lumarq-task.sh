# A task of lumarq-slurm's array, run as `bash lumarq-task.sh SETTINGS` by DIR/task.sbatch:
# task I (SLURM_ARRAY_TASK_ID) draws share I of the passes into DIR/part-I.exr, checkpointed, and
# without --noise adds the parts up with the other tasks as they finish.
. "${BASH_SOURCE[0]%/*}/lumarq-farm.sh"
read_settings "$1"

i=$SLURM_ARRAY_TASK_ID
killed_note "$workdir/task$suffix-$i.run" "task $i" 'kept only the passes of its last checkpoint'
echo "$me: task $i/$round_tasks, job ${SLURM_ARRAY_JOB_ID}_$i, run $((${SLURM_RESTART_COUNT:-0} + 1)) on $(hostname) at $(now)" >&2
node_threads
shader_cache
draw=(--checkpoint "$workdir/part$suffix-$i.exr" --run-file "$workdir/task$suffix-$i.run")
[ -z "$every" ] || draw+=(--checkpoint-every "$every")
[ -z "$region" ] || draw+=(--region "$region")

# With --denoise and no features kept yet, the task's band of the features first, by a lumarq-still
# of its own (a requeued task's reads the band it drew and draws it only when it is not there
# whole). The picture joins the bands, so it never waits for the features. A stop meanwhile ends
# the task as a stop of its passes would: its next run draws the rest. A band that could not be
# drawn costs only that: the picture draws the features itself.
band=""
[ -z "$features" ] || [ -e "$features" ] || band=$(feature_band "$i" "$round_tasks")
if [ -n "$band" ]; then
    stop=""
    trap 'stop=1' TERM
    "$still" --passes 0 --region "$band" --features "$workdir/features-$i.exr" --run-file "$workdir/task$suffix-$i.run"
    status=$?
    trap - TERM
    if [ -n "$stop" ] || [ "$status" -gt 128 ]; then
        echo "$me: task $i was told to stop while it drew its band of the features: its next run draws its passes" >&2
        [ "$status" -gt 128 ] || status=143
        exit "$status"
    fi
    [ "$status" -eq 0 ] ||
        echo "$me: task $i's band of the features ($band) was not drawn (see above): the picture draws the features itself" >&2
fi

# In rounds, the batch shell becomes lumarq-still (exec), so the SIGTERM that Slurm sends on a
# requeue, a preemption or before the time limit reaches the program itself: it finishes the pass
# in flight and writes its checkpoint, and the next run of the task resumes from it. Slurm may
# send the time-limit signal up to a minute before the two minutes asked for.
if [ -n "$noise" ]; then
    exec "$still" --first-pass "$from" --passes "$count" --share "$i/$round_tasks" "${draw[@]}"
fi

# Without rounds the tasks merge inside the array, so that neither a second dispatch nor one merge
# of every part lies between the last pass and the picture. Each task, once its part is whole,
# records itself in DIR/finished (under flock); the task that completes a group of about sqrt(N)
# tasks adds the group's parts into DIR/group-G.exr, and the one that completes the last group adds
# the group sums into DIR/merged.exr and writes the picture. The last group, when the others are
# recorded already, adds its parts and their sums into DIR/merged.exr at once. Every step names its
# exact passes, so a stale or partial file is refused, and whatever goes wrong leaves the work to
# the merge job, which merges from the parts as it always did. A task whose own part is whole never
# fails for it.
#
# The batch shell stays to merge after lumarq-still, which runs beside it. A SIGTERM to the whole
# job (a requeue, a preemption, scancel) reaches lumarq-still itself; one to the shell alone (the
# warning before the time limit, scancel --batch) must be passed on. A second one would stop
# lumarq-still at once, without the pass in flight: a stand-in process, which only a signal to the
# whole job reaches, tells the two apart.
sleep 2147483647 &
sentinel=$!
disown "$sentinel"
# A command put in the background ignores SIGINT and SIGQUIT; lumarq-still stops on SIGINT as it
# did when the shell became it.
( trap - INT QUIT; exec "$still" --passes "$passes" --share "$i/$tasks" "${draw[@]}" ) &
child=$!
n=$tasks size=$group_size total=$passes work=$workdir
stop=""
trap 'stop=1' TERM
sentinel_gone() {
    local k state
    for k in 1 2 3 4 5 6 7 8 9 10; do
        read -r _ _ state _ 2>/dev/null <"/proc/$sentinel/stat" || return 0
        [ "$state" != Z ] || return 0
        sleep 0.05
    done
    return 1
}
# The shell's own note of a killed child ("Killed ...") goes: a run killed outright must leave
# lumarq-still's output as the log's last line.
{
    wait "$child"
    status=$?
    while [ -n "$stop" ]; do
        stop=""
        sentinel_gone || kill -TERM "$child"
        wait "$child"
        s=$?
        [ "$s" -eq 127 ] || status=$s
    done
    kill "$sentinel"
} 2>/dev/null
# A run that failed or stopped says nothing more: its log ends with lumarq-still's last word.
[ "$status" -eq 0 ] || exit "$status"

passes_of() {   # the passes of tasks A..B, as lumarq-merge --passes takes them, from its shares
    local first="" last="" line
    while IFS= read -r line; do
        read_words "$line"
        [ "${word[share]}" != "$1" ] || first=${word[first]}
        [ "${word[share]}" != "$2" ] || last=${word[last]}
    done < <("$merge" --shares "$n" --passes "1-$total" 2>/dev/null)
    [ "$first" != "$last" ] || { echo "$first"; return; }
    echo "$first-$last"
}
# Records "KIND K" in DIR/finished (nothing for K "-"), then succeeds when every K in A..B but
# SKIP is recorded as KIND; 1 when one is not, 2 when the record cannot be had.
record() {
    local kind=$1 k=$2 a=$3 b=$4 skip=${5:--1}
    [ -z "$stop" ] || return 2
    exec 8>>"$work/finished" && flock -w 120 8 ||
        { echo "$me: cannot lock $work/finished: the merge job adds the parts instead" >&2; return 2; }
    [ "$k" = - ] || echo "$kind $k" >&8
    awk -v kind="$kind" -v a="$a" -v b="$b" -v skip="$skip" \
        '$1 == kind { seen[$2] = 1 } END { for (k = a; k <= b; k++) if (k != skip && !(k in seen)) exit 1 }' \
        "$work/finished"
    local whole=$?
    flock -u 8
    exec 8>&-
    return $whole
}
add() {   # add WHAT PASSES OUT IN...: lumarq-merge, its end line kept in this log
    local what=$1 want=$2 sum=$3
    shift 3
    [ -z "$stop" ] || return 1
    if ! "$merge" --passes "$want" -o "$sum" "$@"; then
        echo "$me: $what was not added (see above): the merge job adds the parts instead" >&2
        return 1
    fi
}
finish() {
    command -v flock >/dev/null || return 0
    local g=$((i / size)) a b k sums=()
    a=$((g * size)) b=$((g * size + size - 1))
    [ "$b" -lt "$n" ] || b=$((n - 1))
    record task "$i" "$a" "$b" || return 0
    local parts=() others=1
    for ((k = a; k <= b; k++)); do parts+=("$work/part-$k.exr"); done
    # When every other group's sum is in, this group's parts go straight into the merged sum with
    # them: the group sum would only be written to be read again, a full frame each way, on the
    # way to the picture. A group that completes while another still merges writes its sum as
    # before, and whichever records the last group merges the group sums.
    [ "$groups" -le 1 ] || { record group - 0 $((groups - 1)) "$g"; others=$?; }
    [ "$others" -le 1 ] || return 0
    if [ "$groups" -le 1 ]; then
        sums=("${parts[@]}")
        echo "$me: every task is drawn: adding ${#sums[@]} sums into merged.exr at $(now)" >&2
    elif [ "$others" -eq 0 ]; then
        sums=("${parts[@]}")
        for ((k = 0; k < groups; k++)); do [ "$k" -eq "$g" ] || sums+=("$work/group-$k.exr"); done
        local others_said="the sums of the other $((groups - 1)) groups"
        [ "$groups" -ne 2 ] || others_said="the other group's sum"
        echo "$me: every task is drawn: adding the parts of group $g (tasks $a-$b) and $others_said" \
            "into merged.exr at $(now)" >&2
    else
        echo "$me: group $g (tasks $a-$b) is drawn: adding its parts into group-$g.exr at $(now)" >&2
        add "group $g" "$(passes_of "$a" "$b")" "$work/group-$g.exr" "${parts[@]}" || return 0
        record group "$g" 0 $((groups - 1)) || return 0
        for ((k = 0; k < groups; k++)); do sums+=("$work/group-$k.exr"); done
        echo "$me: every task is drawn: adding ${#sums[@]} sums into merged.exr at $(now)" >&2
    fi
    add "the merged sum" "1-$total" "$work/merged.exr" "${sums[@]}" || return 0
    [ -z "$stop" ] || return 0
    echo "$me: merged at $(now); writing the picture" >&2
    picture_args "$work/merged.exr"
    if ! write_picture "${picture[@]}"; then
        echo "$me: the picture was not written (see above): the merge job writes it instead" >&2
        return 0
    fi
    echo picture >>"$work/finished"
    echo "$me: this task wrote the picture $out (passes 1-$total) at $(now); the merge job checks it" >&2
}
finish
exit 0
