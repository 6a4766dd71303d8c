# The check programs of the Windows cross build, read by its own CMake
# project and by the main build: <name>.cpp builds <name>.exe, which CTest
# runs under wine as the test windows_<name without "_checks">_under_wine,
# one program at a time in the run's wine prefix.
set(ZUVO_WINE_CHECKS
  adapter_checks
  layer_checks
  common_forms_checks
  child_process_checks)
