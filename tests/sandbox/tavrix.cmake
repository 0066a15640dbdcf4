ks_test(NAME sandbox_model_test LABEL sandbox
  SOURCES ${KS_TEST_DIR}/model_test.cpp LIBS ks_sandbox)
ks_test(NAME sandbox_requests_test LABEL sandbox
  SOURCES ${KS_TEST_DIR}/requests_test.cpp LIBS ks_sandbox)
ks_test(NAME sandbox_client_test LABEL sandbox
  SOURCES ${KS_TEST_DIR}/client_test.cpp LIBS ks_sandbox)
ks_test(NAME sandbox_analyzer_test LABEL sandbox
  SOURCES ${KS_TEST_DIR}/analyzer_test.cpp LIBS ks_sandbox)
