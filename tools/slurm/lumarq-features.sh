# lumarq-slurm's features job, run as `bash lumarq-features.sh SETTINGS` by DIR/features.sbatch:
# lumarq-still draws the denoiser's features alone and writes DIR/features.exr, or reads it when
# it fits already. It records its id in DIR/features.job as it starts, as lumarq-slurm did on
# submitting it, so that the picture knows whom to ask Slurm about, even after `sbatch
# DIR/features.sbatch` by hand.
. "${BASH_SOURCE[0]%/*}/lumarq-farm.sh"
read_settings "$1"

killed_note "$workdir/features.run" 'the features job' 'wrote no features'
echo "$SLURM_JOB_ID" >"$workdir/features.job"
echo "$me: features job $SLURM_JOB_ID draws the features for the denoiser, run $((${SLURM_RESTART_COUNT:-0} + 1)) on $(hostname) at $(now)" >&2
node_threads
shader_cache
draw=(--passes 0 --features "$features" --run-file "$workdir/features.run")
[ -z "$region" ] || draw+=(--region "$region")
exec "$still" "${draw[@]}"
