# The hot kernel families. In the portable build each of these sources is compiled three times, once
# per kernel set, inside that set's namespace (see src/runtime/isa.hpp); each family's dispatch.cpp
# holds the stubs that pick a set at run time.
set(TOLVEX_KERNEL_SOURCES
    "${CMAKE_SOURCE_DIR}/src/runtime/linalg.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/nn_descent/nn_descent.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/ann/ann.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/pacmap/pacmap.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/pca/pca.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/pca/dense.cpp"
    "${CMAKE_SOURCE_DIR}/src/embed/pca/symeig.cpp"
    "${CMAKE_SOURCE_DIR}/src/recommend/als/als.cpp"
    "${CMAKE_SOURCE_DIR}/src/recommend/als/recommend.cpp"
    "${CMAKE_SOURCE_DIR}/src/mining/eclat/tidbitset_kernels.cpp")
# Extra flags of the AVX-512 variant of a source (its dispatch asks for the same feature).
set(TOLVEX_AVX512_EXTRA_src/mining/eclat/tidbitset_kernels.cpp "-mavx512vpopcntdq")
# The AVX-512 set is tuned for the server processors that have it: with the generic tuning of
# x86-64-v4, GCC reads 512-bit operands again from memory at each use and schedules for older cores,
# which cost the bitset kernels a fifth and the Cholesky ALS solver a sixth of their speed against a
# -march=native build. Scheduling only: the instructions are those of the set either way.
set(TOLVEX_ISA_TUNE_avx512 "icelake-server")

set(TOLVEX_ISA_SETS baseline avx2 avx512)
set(TOLVEX_ISA_MARCH_baseline "x86-64-v2")
set(TOLVEX_ISA_MARCH_avx2 "x86-64-v3")
set(TOLVEX_ISA_MARCH_avx512 "x86-64-v4")

# Writes one small source per kernel source and set (it includes the original) with that set's
# -march, namespace and Eigen namespace; returns them, all of one set before the next, in OUT.
function(tolvex_kernel_variants out)
  set(result "")
  foreach(isa ${TOLVEX_ISA_SETS})
    foreach(src ${TOLVEX_KERNEL_SOURCES})
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
      set(wrapper "${CMAKE_BINARY_DIR}/isa/${isa}/${rel}")
      set(text "// generated: ${rel} for the ${isa} kernel set\n#include \"${src}\"\n")
      if(EXISTS "${wrapper}")
        file(READ "${wrapper}" old)
      else()
        set(old "")
      endif()
      if(NOT old STREQUAL text)
        file(WRITE "${wrapper}" "${text}")
      endif()
      set(opts "-march=${TOLVEX_ISA_MARCH_${isa}}")
      if(DEFINED TOLVEX_ISA_TUNE_${isa})
        list(APPEND opts "-mtune=${TOLVEX_ISA_TUNE_${isa}}")
      endif()
      if(isa STREQUAL "avx512" AND DEFINED TOLVEX_AVX512_EXTRA_${rel})
        list(APPEND opts ${TOLVEX_AVX512_EXTRA_${rel}})
      endif()
      if(isa STREQUAL "avx512" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        # GCC 12's own AVX-512 header warns wherever its intrinsics are inlined (see CMakeLists.txt)
        list(APPEND opts -Wno-maybe-uninitialized -Wno-uninitialized)
      endif()
      set_source_files_properties("${wrapper}" PROPERTIES
        COMPILE_OPTIONS "${opts}"
        COMPILE_DEFINITIONS "TOLVEX_ISA_VARIANT=isa_${isa};Eigen=tolvex_eigen_${isa}"
        OBJECT_DEPENDS "${src}")
      list(APPEND result "${wrapper}")
    endforeach()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
