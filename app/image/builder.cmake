# Disk images A and B from the working folder: sizing, the folder walker, the build.
target_sources(kiv_image PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/folder_walker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_sizing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_builder.cpp)
target_link_libraries(kiv_image PUBLIC kiv_settings)

kiv_add_test(image_sizing_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/image_sizing_test.cpp LIBS kiv_image)
kiv_add_test(image_builder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/image_builder_test.cpp LIBS kiv_image)
