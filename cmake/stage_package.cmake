# Copy the package zel_field (its Python files and py.typed) and the stub
# zel_c_backend.pyi from SOURCE into STAGE, first removing the staged copies
# of such files, so that the stage holds exactly the source's. Extension
# modules built into the stage stay.
#   cmake -DSOURCE=<repo>/python -DSTAGE=<build>/python -P stage_package.cmake
file(GLOB_RECURSE staged "${STAGE}/zel_field/*.py" "${STAGE}/zel_field/*.pyi"
     "${STAGE}/zel_field/py.typed")
if(staged)
  file(REMOVE ${staged})
endif()
file(COPY "${SOURCE}/zel_field" DESTINATION "${STAGE}"
     FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
file(COPY "${SOURCE}/zel_c_backend.pyi" DESTINATION "${STAGE}")
