# Read by ctest before it runs any test (a TEST_INCLUDE_FILES entry of the
# top directory). When scripts/install-deps --test brought a Node.js into
# tools/node/ because the system one is too old for the test peers, every
# test finds that one first as `node` on PATH; otherwise PATH is untouched.
set(_brelk_node_bin "${CMAKE_CURRENT_LIST_DIR}/../tools/node/node_modules/.bin")
if(EXISTS "${_brelk_node_bin}/node")
  get_filename_component(_brelk_node_bin "${_brelk_node_bin}" REALPATH)
  set(ENV{PATH} "${_brelk_node_bin}:$ENV{PATH}")
endif()
