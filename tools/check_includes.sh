#!/usr/bin/env bash
# The scanner's stages in order, each folder of scan/ including only the
# folders before it (and itself), and none of the converter but format/.
# Lists, for every folder, the folders it includes, and fails on an include
# that runs back up. Run from anywhere: tools/check_includes.sh
set -euo pipefail
cd "$(dirname "$0")/.."

stages=(source dsp decode tape run merge out cli)

status=0
for ((i = 0; i < ${#stages[@]}; ++i)); do
  stage=${stages[i]}
  [ -d "scan/$stage" ] || { echo "scan/$stage: no such folder" >&2; status=1; continue; }
  allowed=(format "${stages[@]:0:i+1}")
  used=()
  while IFS=: read -r file target; do
    case $target in
      scan/*/*) folder=${target#scan/}; folder=${folder%%/*} ;;
      */*) folder=${target%%/*}; [ "$folder" = format ] || folder="../$folder" ;;
      *) continue ;;
    esac
    [[ $folder == "$stage" || " ${used[*]-} " == *" $folder "* ]] || used+=("$folder")
    if [[ " ${allowed[*]} " != *" $folder "* ]]; then
      echo "$file includes $target: runs back up from scan/$stage" >&2
      status=1
    fi
  done < <(grep -ro --include='*.h' --include='*.cpp' '^#include "[^"]*"' "scan/$stage" |
           sed 's/#include "\(.*\)"/\1/')
  shown=()
  for folder in format "${stages[@]}"; do
    [[ " ${used[*]-} " == *" $folder "* ]] && shown+=("$folder")
  done
  echo "scan/$stage includes: ${shown[*]:-(nothing else)}"
done
# A folder of scan/ that is no stage, or a file beside the stages.
for path in scan/*; do
  name=${path#scan/}
  [[ -d $path && " ${stages[*]} " == *" $name "* ]] && continue
  echo "$path: not one of the stages (${stages[*]})" >&2
  status=1
done
exit $status
