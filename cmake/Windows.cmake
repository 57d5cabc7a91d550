# The Windows build (i686-w64-mingw32): the container module, the sample
# module and the test client, against the SDK and the system libraries alone.
# The compiler runtime is linked in statically, so that the outputs need
# nothing but system DLLs. Included from the top-level CMakeLists.txt, in its
# scope (QVX_CORE_SOURCES, QVX_MODULE_ENTRY).
enable_language(RC)

set(QVX_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)
set(QVX_SYSTEM_LIBS ole32 oleaut32 uuid msdmo dmoguids strmiids user32 gdi32 shlwapi advapi32)

add_library(qvxcore STATIC ${QVX_CORE_SOURCES})
target_include_directories(qvxcore PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(qvxcore PUBLIC ${QVX_SYSTEM_LIBS})

# The container module: exactly the four exports of the .def file,
# undecorated, and the resources compiled by windres.
add_library(QvxContainerDMO SHARED ${QVX_MODULE_ENTRY}
  ${CMAKE_SOURCE_DIR}/resources/QvxContainerDMO.rc ${CMAKE_SOURCE_DIR}/module/QvxContainerDMO.def)
target_link_libraries(QvxContainerDMO PRIVATE qvxcore)
set_target_properties(QvxContainerDMO PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")
target_link_options(QvxContainerDMO PRIVATE ${QVX_STATIC_RUNTIME} -Wl,--no-undefined)

file(GLOB QVX_SAMPLE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/samples/*.cpp)
set(QVX_SAMPLE_MODULE_ENTRY ${CMAKE_SOURCE_DIR}/samples/SampleModule.cpp)
list(REMOVE_ITEM QVX_SAMPLE_SOURCES ${QVX_SAMPLE_MODULE_ENTRY})
add_library(qvxsamples STATIC ${QVX_SAMPLE_SOURCES})
target_include_directories(qvxsamples PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(qvxsamples PUBLIC ${QVX_SYSTEM_LIBS})

# The sample module: the samples behind the same four exports, with the COM
# support pieces but not the container.
add_library(QvxSampleDmos SHARED ${QVX_SAMPLE_MODULE_ENTRY}
  ${CMAKE_SOURCE_DIR}/support/ComSupport.cpp ${CMAKE_SOURCE_DIR}/support/Registrar.cpp
  ${CMAKE_SOURCE_DIR}/resources/QvxSampleDmos.rc ${CMAKE_SOURCE_DIR}/samples/QvxSampleDmos.def)
target_link_libraries(QvxSampleDmos PRIVATE qvxsamples)
set_target_properties(QvxSampleDmos PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")
target_link_options(QvxSampleDmos PRIVATE ${QVX_STATIC_RUNTIME} -Wl,--no-undefined)

# The test client: reaches both modules through the registry and COM only,
# and links the sample DSP to compute the output the chain must give.
set(QVX_WINTEST_DIR ${CMAKE_SOURCE_DIR}/tests/windows)
add_executable(qvxwintest ${QVX_WINTEST_DIR}/qvxwintest.cpp ${QVX_WINTEST_DIR}/WinTest.cpp
  ${QVX_WINTEST_DIR}/WinTestPage.cpp)
target_link_libraries(qvxwintest PRIVATE qvxsamples)
target_link_options(qvxwintest PRIVATE ${QVX_STATIC_RUNTIME} -municode)

# The clients of the runtime's own filter graph and MP3 decoder.
foreach(client qvxgraphtest qvxmp3test)
  add_executable(${client} ${QVX_WINTEST_DIR}/${client}.cpp ${QVX_WINTEST_DIR}/GraphKit.cpp
    ${QVX_WINTEST_DIR}/WinTest.cpp)
  target_link_libraries(${client} PRIVATE qvxsamples strmiids dmoguids quartz)
  target_link_options(${client} PRIVATE ${QVX_STATIC_RUNTIME} -municode)
endforeach()

# The container as a DirectSound buffer's effect.
add_executable(qvxdsoundtest ${QVX_WINTEST_DIR}/qvxdsoundtest.cpp ${QVX_WINTEST_DIR}/GraphKit.cpp
  ${QVX_WINTEST_DIR}/WinTest.cpp)
target_link_libraries(qvxdsoundtest PRIVATE qvxsamples dsound)
target_link_options(qvxdsoundtest PRIVATE ${QVX_STATIC_RUNTIME} -municode)
