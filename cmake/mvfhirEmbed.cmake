# mv_embed_definitions(TARGET RELEASE FILE): compiles the packed definitions
# library FILE into TARGET as the bytes EmbeddedDefinitions(RELEASE) returns.
# The source is generated at build time, so a changed file is embedded anew.
function(mv_embed_definitions target release file)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded/mvEmbedded${release}.cpp)
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${source} -DRELEASE=${release}
            -P ${PROJECT_SOURCE_DIR}/cmake/mvfhirEmbedFile.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/mvfhirEmbedFile.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source})
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/mvFHIRLibraryPlaces.cpp APPEND PROPERTY COMPILE_DEFINITIONS
               MV_EMBEDDED_${release})
endfunction()
