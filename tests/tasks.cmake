# The README's tour and the five everyday tasks of examples/tasks, run against
# HAPI's JPA server (the file task needs none), each checked by what it prints.
if(MV_BUILD_EXAMPLES)
  set(mv_task_base "exec \"$0\" \"$(cat '${MV_JPA_SERVER_STATE_DIR}/url')\"")
  add_test(NAME Tasks.PagedSearch COMMAND sh -c "${mv_task_base}" $<TARGET_FILE:task_paged_search>)
  set_tests_properties(Tasks.PagedSearch PROPERTIES
                       PASS_REGULAR_EXPRESSION "found 25 Patients on 3 pages")
  add_test(NAME Tasks.Transaction COMMAND sh -c "${mv_task_base}" $<TARGET_FILE:task_transaction>)
  set_tests_properties(Tasks.Transaction PROPERTIES
                       PASS_REGULAR_EXPRESSION "Observation/[A-Za-z0-9.-]+ is about Patient/[A-Za-z0-9.-]+: 72.5 kg")
  add_test(NAME Tasks.ConditionalUpdate COMMAND sh -c "${mv_task_base}" $<TARGET_FILE:task_conditional_update>)
  set_tests_properties(Tasks.ConditionalUpdate PROPERTIES
                       PASS_REGULAR_EXPRESSION "conflict \\((412|409)\\).*\nupdated Patient/[A-Za-z0-9.-]+ to version 3: active true, gender male")
  add_test(NAME Tasks.R4PagedSearch
           COMMAND sh -c "exec \"$0\" \"$(cat '${MV_JPA_SERVER_STATE_DIR}/r4url')\"" $<TARGET_FILE:task_r4_paged_search>)
  set_tests_properties(Tasks.R4PagedSearch PROPERTIES
                       PASS_REGULAR_EXPRESSION "found 25 Patients on 3 pages")
  add_test(NAME Tasks.ManyInFlight COMMAND sh -c "${mv_task_base}" $<TARGET_FILE:task_many_in_flight>)
  set_tests_properties(Tasks.ManyInFlight PROPERTIES
                       PASS_REGULAR_EXPRESSION "created and read 100 of 100 Patients, 8 in flight")
  add_test(NAME Examples.Tour COMMAND sh -c "${mv_task_base}" $<TARGET_FILE:tour>)
  set_tests_properties(Examples.Tour PROPERTIES
                       PASS_REGULAR_EXPRESSION "created Patient/([A-Za-z0-9.-]+) version 1\n(found Patient/[^\n]*\n)+read after delete: 410")
  set_tests_properties(Examples.Tour Tasks.PagedSearch Tasks.Transaction Tasks.ConditionalUpdate Tasks.R4PagedSearch
                     Tasks.ManyInFlight PROPERTIES
                       LABELS integration FIXTURES_REQUIRED jpa_server FAIL_REGULAR_EXPRESSION "error:")
  # Bulk export (the JPA server runs export jobs; the small one does not),
  # with at least one Patient on the server and a fresh folder.
  add_test(NAME Examples.BulkExport
           COMMAND sh -c "url=$(cat '${MV_JPA_SERVER_STATE_DIR}/url') && echo '{\"resourceType\":\"Patient\",\"active\":true}' | \"$2\" --server \"$url\" create - >/dev/null && rm -rf \"$1\" && exec \"$0\" \"$url\" \"$1\""
                   $<TARGET_FILE:bulk_export> ${CMAKE_CURRENT_BINARY_DIR}/bulk_export_files $<TARGET_FILE:mvfhir_cli>)
  set_tests_properties(Examples.BulkExport PROPERTIES LABELS integration FIXTURES_REQUIRED jpa_server
                       FAIL_REGULAR_EXPRESSION "error:" PASS_REGULAR_EXPRESSION "Patient.ndjson: [1-9][0-9]* resources")
  # A SMART backend services login, against the small server's protected endpoint.
  add_test(NAME Examples.SmartBackend
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/smart_example.sh ${MV_SERVER_STATE_DIR} $<TARGET_FILE:mvfhir_cli>
                   $<TARGET_FILE:smart_backend> ${CMAKE_CURRENT_BINARY_DIR}/smart_example)
  set_tests_properties(Examples.SmartBackend PROPERTIES LABELS integration FIXTURES_REQUIRED fhir_server
                       FAIL_REGULAR_EXPRESSION "error:"
                       PASS_REGULAR_EXPRESSION "logged in as example-[0-9]+ with scope system/\\*.rs: [0-9]+ Patients, 1 token request")
  # The file task: the listing, then the XML it wrote read back by the same program.
  add_test(NAME Tasks.BundleFile
           COMMAND sh -c "\"$0\" \"$1\" \"$2\" && \"$0\" \"$2\" /dev/null"
                   $<TARGET_FILE:task_bundle_file> ${PROJECT_SOURCE_DIR}/examples/tasks/vitals.json
                   ${CMAKE_CURRENT_BINARY_DIR}/task_vitals.xml)
  set_tests_properties(Tasks.BundleFile PROPERTIES LABELS unit FAIL_REGULAR_EXPRESSION "error:"
                       PASS_REGULAR_EXPRESSION "Body weight: 72.5 kg\nBody temperature: 36.60 Cel\nSmoking status: never smoked\nBody weight: 72.5 kg\nBody temperature: 36.60 Cel\nSmoking status: never smoked")
endif()
