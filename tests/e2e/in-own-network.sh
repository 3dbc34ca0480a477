#!/bin/sh
# The end-to-end tests' launcher (tests/CMakeLists.txt): the listing of the tests and each test run
# in a network namespace of its own, so that the fixed ports 8765 and 11434 are each test's own and
# the tests can run side by side. Fails where no namespace can be made, rather than run in a shared one.
exec "$(dirname "$0")/../../scripts/in-private-network.sh" --required "$@"
