# The install step: `cmake --install <build> [--prefix P]` (DESTDIR
# honoured), which `make install` runs, lays out under the prefix
#   bin/brelk-manager                the program
#   libexec/brelk/vesk-<role>        a link to it for each role chosen by the
#                                    program's name
# and the directories the example configuration names, below the prefix's
# etc/ and var/ (/etc and /var for the prefix /usr):
#   etc/brelk/vesk/                  config.toml (the default path with /usr)
#   etc/brelk/classes/, policy/      signed class manifests, policy bundles
#   var/lib/brelk/                   0711: principals pass through it
#   var/lib/brelk/keys/              0711: root makes one 0700 directory per
#                                    agent below it for its principal
#   var/lib/brelk/eib/               0711: the supervisor makes each EIB's
#                                    state_dir here, owned by its principal
#   var/lib/brelk/manifests/         manifest_dir
# It records in <prefix>/share/brelk-manager/install-manifest.txt every file
# and link it wrote and every directory it made (not those that were there
# before); scripts/uninstall (`make uninstall`) removes exactly those.
set(BRELK_ROLE_LINKS vesk-authenticator vesk-tqs-precompute vesk-tqs-jit vesk-assembler vesk-eib vesk-supervisor
                     vesk-unseal-orch vesk-manager vesk-sdk)
install(CODE "
set(BRELK_PROGRAM \"$<TARGET_FILE:brelk-manager>\")
set(BRELK_ROLE_LINKS \"${BRELK_ROLE_LINKS}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/InstallLayout.cmake\")
")
