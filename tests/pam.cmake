# The PAM module's test loads the built pam_ostrel.so through libpam itself, from a service file
# the test writes; without libpam's headers (no module built) it is skipped.
if(TARGET pam_module_test AND TARGET pam_ostrel)
  target_compile_definitions(pam_module_test PRIVATE OSTREL_PAM_MODULE="$<TARGET_FILE:pam_ostrel>")
  target_link_libraries(pam_module_test PRIVATE ${OSTREL_PAM_LIBRARY})
  add_dependencies(pam_module_test pam_ostrel)
endif()
