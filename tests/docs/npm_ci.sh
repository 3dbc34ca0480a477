#!/bin/sh
# Installs the tools of package-lock.json into node_modules here with `npm ci`, unless that very
# lock file's tools are installed already: then nothing is fetched, so that the tests can run
# without a network (scripts/test.sh installs them first, then runs every test in a network
# namespace of its own).
#   npm_ci.sh NPM
set -eu
npm=$1
installed=node_modules/.velk-installed-package-lock.json
if cmp -s package-lock.json "$installed"; then
  echo "node_modules holds the tools of package-lock.json already"
  exit 0
fi
"$npm" ci --no-audit --no-fund --ignore-scripts
cp package-lock.json "$installed"
