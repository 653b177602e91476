#!/usr/bin/env bash
# README's recipes for many machines, run as written: GNU parallel with eight
# shards, and a Slurm job array followed by a dependent --report-only job on
# a one-node Slurm started here (munge, slurmctld and slurmd on this host,
# stopped at the end). Each must give the same Output/, Used/ and report as
# one run without shards.
# usage: shard_recipes.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
bin=$build/scancut
work=$(mktemp -d /tmp/scancut-recipes.XXXXXX)
daemons=()
cleanup() {
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/slurm/slurmd.pid" ] && kill "$(cat "$work/slurm/slurmd.pid")" 2>/dev/null || true
  [ -f "$work/slurm/slurmctld.pid" ] && kill "$(cat "$work/slurm/slurmctld.pid")" 2>/dev/null || true
  [ -f "$work/munge/munged.pid" ] && kill "$(cat "$work/munge/munged.pid")" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# A small folder of scans, the same each time it is made.
make_folder() {
  "$build/make_demo" "$1" >/dev/null
}

# Output/, Used/ and the report of $1 equal those of $2.
same_as() {
  local a=$1 b=$2 what=$3
  diff -r "$a/Output" "$b/Output" >/dev/null || { echo "$what: Output/ differs from one run"; return 1; }
  diff -r "$a/Used" "$b/Used" >/dev/null || { echo "$what: Used/ differs from one run"; return 1; }
  cmp -s "$a/Report/report.json" "$b/Report/report.json" || { echo "$what: report.json differs from one run"; return 1; }
  [ "$(ls -A "$a/Input")" = "$(ls -A "$b/Input")" ] || { echo "$what: Input/ differs from one run"; return 1; }
}

make_folder "$work/whole"
"$bin" --batch "$work/whole" 2>/dev/null
[ -n "$(ls -A "$work/whole/Output")" ] || { echo "the unsharded run wrote no photo"; exit 1; }

echo "GNU parallel, 8 shards"
make_folder "$work/parallel"
FOLDER=$work/parallel
(cd "$work" && PATH=$build:$PATH parallel scancut --batch --shard {}/8 "$FOLDER" ::: $(seq 8) 2>"$work/parallel.log") ||
  { cat "$work/parallel.log"; echo "a GNU parallel task failed"; exit 1; }
PATH=$build:$PATH scancut --report-only "$FOLDER" 2>>"$work/parallel.log"
same_as "$FOLDER" "$work/whole" "GNU parallel"
echo "GNU parallel: the same files and report as one run"

echo "Slurm, a job array of 8 and a dependent --report-only job"
skip() {
  # On a CI machine the recipe must run.
  if [ "${CI:-}" = true ]; then echo "Slurm recipe cannot run: $1"; exit 1; fi
  echo "Slurm recipe skipped: $1 (SCANCUT_TEST_SLURM=1 bash scripts/test.sh installs it)"
  exit 0
}
command -v slurmctld >/dev/null && command -v munged >/dev/null || skip "slurm-wlm or munge is not installed"
[ "$(id -u)" = 0 ] || skip "starting slurmd needs root"
host=$(hostname -s)
mkdir -p "$work/munge" "$work/slurm/state" "$work/slurm/spool"
chmod 755 "$work"
chown munge: "$work/munge"
# A key of our own, so that the machine's munge setup is left alone.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 2>/dev/null
chown munge: "$work/munge/munge.key"
chmod 600 "$work/munge/munge.key"
chmod 755 "$work/munge"
socket=$work/munge/munge.socket
runuser -u munge -- /usr/sbin/munged --key-file="$work/munge/munge.key" --socket="$socket" \
  --pid-file="$work/munge/munged.pid" --log-file="$work/munge/munged.log" --seed-file="$work/munge/seed" ||
  skip "munged does not start here: $(tail -1 "$work/munge/munged.log" 2>/dev/null)"
chmod 755 "$work/munge"
conf=$work/slurm/slurm.conf
cat >"$conf" <<EOF
ClusterName=scancut-test
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
SlurmctldPort=16817
SlurmdPort=16818
StateSaveLocation=$work/slurm/state
SlurmdSpoolDir=$work/slurm/spool
SlurmctldPidFile=$work/slurm/slurmctld.pid
SlurmdPidFile=$work/slurm/slurmd.pid
SlurmctldLogFile=$work/slurm/slurmctld.log
SlurmdLogFile=$work/slurm/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$conf
slurmctld -f "$conf" -i || skip "slurmctld does not start here: $(tail -1 "$work/slurm/slurmctld.log" 2>/dev/null)"
slurmd -f "$conf" || skip "slurmd does not start here: $(tail -1 "$work/slurm/slurmd.log" 2>/dev/null)"
for _ in $(seq 60); do
  sinfo -h -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)' && break
  sleep 1
done
sinfo -h -o %t 2>/dev/null | grep -qE '^(idle|mix|alloc)' ||
  skip "the Slurm node does not come up here: $(tail -1 "$work/slurm/slurmd.log" 2>/dev/null)"

make_folder "$work/slurm-folder"
FOLDER=$work/slurm-folder
export PATH=$build:$PATH
array=$(sbatch --parsable --array=1-8 --output="$work/slurm/task-%a.log" --wrap "scancut --batch --shard auto $FOLDER")
report=$(sbatch --parsable --dependency=afterok:"$array" --output="$work/slurm/report.log" \
  --wrap "scancut --report-only $FOLDER")
for _ in $(seq 300); do
  [ -z "$(squeue -h -j "$array,$report" 2>/dev/null)" ] && break
  sleep 1
done
[ -z "$(squeue -h -j "$array,$report" 2>/dev/null)" ] || { echo "the Slurm jobs did not finish in 300 s"; exit 1; }
grep -q "report rebuilt from" "$work/slurm/report.log" ||
  { cat "$work"/slurm/task-*.log "$work/slurm/report.log" 2>/dev/null; echo "the --report-only job did not run"; exit 1; }
for k in $(seq 8); do
  grep -q "failed, " "$work/slurm/task-$k.log" || { cat "$work/slurm/task-$k.log"; echo "task $k gave no summary"; exit 1; }
done
same_as "$FOLDER" "$work/whole" "Slurm"
echo "Slurm: the same files and report as one run"
