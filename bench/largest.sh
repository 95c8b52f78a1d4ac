# Sourced by the benchmark scripts: the largest case (750 stations, 5000
# targets) in a fresh folder $data, removed when the script ends, as $s and $t.
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
sh "$(dirname "$0")/make_data.sh" "$data"
s=$data/stations.txt t=$data/targets.txt
