# Tests of the ways users reach the library besides a C host: the Python binding (pytest)
# and a batch spread over hosts with GNU parallel. Native builds only.
if(NOT MP4WRITER_BUILD_TESTS OR WIN32 OR CMAKE_CROSSCOMPILING)
  return()
endif()

# An uninstrumented interpreter cannot load a sanitizer build of the library.
if(NOT MP4WRITER_SANITIZE AND NOT MP4WRITER_TSAN)
  # Debian's interpreter first: it has the numpy and pytest that install-deps.sh installs.
  find_program(MP4WRITER_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(MP4WRITER_PYTHON NAMES python3)
  if(MP4WRITER_PYTHON)
    # Two runs, so that ctest runs the slow one, pip into a fresh venv, beside the rest.
    add_test(NAME python_binding_test
      COMMAND ${MP4WRITER_PYTHON} -m pytest -q -p no:cacheprovider -k "not pip_installs"
              ${PROJECT_SOURCE_DIR}/python/tests)
    add_test(NAME python_pip_install_test
      COMMAND ${MP4WRITER_PYTHON} -m pytest -q -p no:cacheprovider -k "pip_installs"
              ${PROJECT_SOURCE_DIR}/python/tests)
    # pytest's 5 (no test collected) shows as skipped rather than failing the whole run.
    set_tests_properties(python_binding_test python_pip_install_test PROPERTIES
      TIMEOUT 300 SKIP_RETURN_CODE 5
      ENVIRONMENT "MP4WRITER_LIBRARY=$<TARGET_FILE:mp4writer>;PYTHONDONTWRITEBYTECODE=1")
    if(TARGET mp4writer_cli)
      # repair() runs the program.
      set_property(TEST python_binding_test APPEND PROPERTY ENVIRONMENT "MP4WRITER_PROGRAM=$<TARGET_FILE:mp4writer_cli>")
    endif()
  else()
    message(WARNING "python3 not found: the Python binding's tests are left out")
  endif()
endif()

if(TARGET mp4writer_cli)
  add_test(NAME parallel_batch_test
    COMMAND ${PROJECT_SOURCE_DIR}/tests/parallel_batch_test.sh $<TARGET_FILE:mp4writer_cli> ${PROJECT_SOURCE_DIR})
  set_tests_properties(parallel_batch_test PROPERTIES TIMEOUT 300)
endif()
