# bench_store: attack store insert rate and the sync pass's unsynced read.
add_executable(bench_store ${CMAKE_CURRENT_LIST_DIR}/store.cpp)
target_include_directories(bench_store PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_store PRIVATE mirelock_storage benchmark::benchmark)
