# lumarq-slurm's merge job, run as `bash lumarq-merge-job.sh SETTINGS` by DIR/merge.sbatch once
# every task of the array has ended, however it ended. Without --noise it checks the picture the
# tasks wrote, or merges their parts itself and writes it; in rounds it merges the round's parts
# onto the sum of the rounds before, writes the picture, and submits the next round while the
# noise is above the target.
. "${BASH_SOURCE[0]%/*}/lumarq-farm.sh"
read_settings "$1"

shader_cache
held=$((from + count - 1))
parts=()
# A round adds its parts to the sum of the rounds before.
[ -z "$noise" ] || [ "$round" -le 1 ] || parts+=("$workdir/merged-$((round - 1)).exr")
shares=()
for ((i = 0; i < round_tasks; i++)); do shares+=("$workdir/part$suffix-$i.exr"); done
parts+=("${shares[@]}")

# What runs this merge again as lumarq-slurm submitted it.
again="sbatch $workdir/merge$suffix.sbatch"
trap 'no_room_note "$again"' EXIT

# The merge takes the parts only when together they hold exactly passes 1 to the last: otherwise
# it names the tasks whose parts fall short of their shares, and the command that draws the rest.
# lumarq-merge's status tells an output it could not write (1) from inputs it refused (2).
refused() {
    local short="" i=0 line logs=""
    if [ "$1" -eq 1 ]; then
        echo "$me: no picture: $merged could not be written (lumarq-merge's line above says why: no room on its file system, say); the parts are kept: once the cause is mended, run the merge again: $again" >&2
        exit 1
    fi
    while IFS= read -r line; do
        read_words "$line"
        [ "${word[holds]}" = all ] || { short+=${short:+,}$i; logs+=${logs:+, }$workdir/task$suffix-$i.log; }
        i=$((i + 1))
    done < <("$merge" --describe --keys --shares "$round_tasks" --passes "$from-$held" "${shares[@]}" 2>/dev/null)
    if [ -n "$short" ]; then
        echo "$me: no picture: the parts of task $short do not hold all their passes (the task failed, was stopped or was cancelled: see $logs); once the cause is mended, run the same $me command with --retry $short added" >&2
    else
        echo "$me: no picture: lumarq-merge refused the parts for the reason above, though each holds its share; once it is mended, run the merge again: $again" >&2
    fi
    exit 1
}
merging_line() {
    echo "$me: merging $round_tasks parts, job $SLURM_JOB_ID on $(hostname) at $(now)" >&2
}

# The tasks' own merge is taken only when the sum it wrote holds every pass over this region, as
# lumarq-merge reads it, and the pictures are no older than that sum; the record in DIR/finished
# alone does not count. Its sums in the middle then go.
tasks_merged() {
    local merged=$workdir/merged.exr
    grep -qx picture "$workdir/finished" 2>/dev/null && [ -f "$out" ] && ! [ "$out" -ot "$merged" ] || return 1
    [ -z "$raw" ] || { [ -f "$raw" ] && ! [ "$raw" -ot "$merged" ]; } || return 1
    read_words "$("$merge" --describe --keys --shares 1 --passes "1-$held" "$merged" 2>/dev/null)"
    [ "${word[kind]}" = sum ] && [ "${word[region]}" = "${region:-0,0,1920,1080}" ] && [ "${word[holds]}" = all ]
}

if [ -z "$noise" ]; then
    echo "$me: merge job $SLURM_JOB_ID on $(hostname) at $(now)" >&2
    if tasks_merged; then
        rm -f "$workdir/finished" "$workdir"/group-*.exr 2>/dev/null
        echo "$me: the tasks merged their parts and wrote the picture; $workdir/merged.exr holds passes 1-$held" >&2
        echo "$me: done: the picture $out holds passes 1-$held" >&2
        exit 0
    fi
    merging_line
    merged=$workdir/merged.exr
    "$merge" --passes "1-$held" -o "$merged" "${parts[@]}" || refused $?
    echo "$me: merged at $(now); writing the picture" >&2
    picture_args "$workdir/merged.exr"
    if ! write_picture "${picture[@]}"; then
        echo "$me: the picture $out was not written (see above); $workdir/merged.exr holds every pass: once the cause is mended, write it with lumarq-still --resume $workdir/merged.exr --passes 0 --out $out${region:+ --region $region}${raw:+ --denoise --raw-out $raw --features $features}" >&2
        exit 1
    fi
    rm -f "$workdir/finished" "$workdir"/group-*.exr 2>/dev/null
    echo "$me: done: the picture $out holds passes 1-$held" >&2
    exit 0
fi

# In rounds: the merge's end line goes to the log; lumarq-merge --next-round reads the estimate
# from the merged sum and sizes the next round, which, if any, this job submits through
# lumarq-slurm itself with the options of the first, found by absolute path as the programs are.
# A denoised farm writes the denoised picture, and that picture's estimate is what is judged: its
# lumarq-still tells it in DIR/estimate-R.txt, of the very sum it denoised.
merging_line
merged=$workdir/merged$suffix.exr
"$merge" --passes "1-$held" -o "$merged" "${parts[@]}" || refused $?
picture_args "$merged"
judge=()
if [ -n "$raw" ]; then
    picture+=(--estimate-out "$workdir/estimate$suffix.txt")
    judge=(--estimates "$workdir/estimate$suffix.txt")
fi
if ! write_picture "${picture[@]}"; then
    echo "$me: the picture $out was not written (see above); $merged holds passes 1-$held: once the cause is mended, run the merge again: $again" >&2
    exit 1
fi
if ! verdict=$("$merge" --next-round "$noise" --passes "1-$passes" "${judge[@]}" "$merged"); then
    echo "$me: round $round: the picture $out holds passes 1-$held, but the next round could not be sized (see above): once the cause is mended, run the merge again: $again" >&2
    exit 1
fi
read_words "$verdict"
said="$me: round $round: passes 1-$held, noise ${word[noise]} %" by=""
if [ "${word[judged]:-}" = denoised ]; then
    said="$me: round $round: passes 1-$held, denoised noise ${word[noise]} %" by=" by the denoised estimate"
fi
case ${word[verdict]} in
    unknown)
        echo "$me: round $round: passes 1-$held, no noise estimate (the sum holds no half sums): the rounds end here with the picture" >&2 ;;
    met) echo "$said: the target of $noise % is met$by; the picture is $out" >&2 ;;
    cap) echo "$said: above the target of $noise %, but --passes $passes is reached; the picture is $out" >&2 ;;
    *)
        echo "$said: above the target of $noise %; asking for ${word[more]} more passes, ${word[passes]}, in round $((round + 1))" >&2
        export PATH=$sbatch_dir:$PATH
        exec bash "$self" "${next_args[@]}" --round "$((round + 1)):$((held + 1)):${word[more]}" -- "${sbatch_args[@]}" ;;
esac
exit 0
