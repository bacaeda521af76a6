# The host example runs as a test, each time on a fresh database in the build folder; it exits
# with 0 only when the login worked, the policy is on and a wrong password was refused.
if(TARGET host_login)
  add_test(NAME example_host_login
    COMMAND sh -c "rm -f \"$1\" \"$1.lock\" \"$1-journal\" && exec \"$0\" \"$1\""
            $<TARGET_FILE:host_login> ${CMAKE_CURRENT_BINARY_DIR}/host_login.db)
endif()
