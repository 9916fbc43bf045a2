# cmake -DFRONTEND=<frontend folder> -DSTAMP=<stamp file> -P frontend_build.cmake
# Runs the front-end build unless frontend/dist is newer than every source, then touches STAMP.
set(dist_page ${FRONTEND}/dist/index.html)
set(current FALSE)
if(EXISTS ${dist_page})
  set(current TRUE)
  file(GLOB_RECURSE sources ${FRONTEND}/src/*)
  list(APPEND sources ${FRONTEND}/index.html ${FRONTEND}/package.json
    ${FRONTEND}/package-lock.json ${FRONTEND}/vite.config.ts ${FRONTEND}/tsconfig.json)
  foreach(source IN LISTS sources)
    if(EXISTS ${source} AND NOT ${dist_page} IS_NEWER_THAN ${source})
      set(current FALSE)
      break()
    endif()
  endforeach()
endif()
if(NOT current)
  if(NOT EXISTS ${FRONTEND}/node_modules)
    message(FATAL_ERROR "frontend/node_modules is missing: run scripts/setup first")
  endif()
  find_program(NPM npm REQUIRED)
  execute_process(COMMAND ${NPM} run build --silent
    WORKING_DIRECTORY ${FRONTEND}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the front-end build failed (npm run build in frontend/)")
  endif()
endif()
file(TOUCH ${STAMP})
