ul_unit_test(NAME unit_identity_resolver SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_resolver.cpp
  LIBS umbraline_proc umbraline_audio GTest::gtest_main)
