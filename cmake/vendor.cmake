# The page's vendor scripts (maths, diagrams, PDF) come from npm packages in node_modules. A build
# without them would quietly make a page that cannot show maths, diagrams or PDF thumbnails, so a
# missing package stops the configure step unless the build asks for a page without them.
#
# kiv_vendor_missing(NM OUT): OUT is the list of npm packages whose files are missing under NM.
function(kiv_vendor_missing nm out)
  set(missing "")
  foreach(entry katex:katex/dist/katex.min.js mermaid:mermaid/dist/mermaid.min.js
                pdfjs-dist:pdfjs-dist/build/pdf.min.mjs pdfjs-dist:pdfjs-dist/build/pdf.worker.min.mjs)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 pkg)
    list(GET parts 1 file)
    if(NOT EXISTS ${nm}/${file})
      list(APPEND missing ${pkg})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

# kiv_vendor_require(NM WANTED): fails the configure step when WANTED is on and a package is missing.
function(kiv_vendor_require nm wanted)
  kiv_vendor_missing(${nm} missing)
  if(missing AND wanted)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "web: the page's npm packages ${names} are missing from ${nm}; "
                        "install them with scripts/bootstrap (or npm ci in the source folder), "
                        "or configure with -DKIV_PAGE_VENDOR=OFF to build a page without maths, "
                        "diagrams and PDF thumbnails")
  endif()
endfunction()

# Script mode, for the test of the check itself: cmake -DNM=folder -DWANTED=ON -P vendor.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kiv_vendor_require(${NM} ${WANTED})
  message(STATUS "web: vendor packages present or not wanted")
endif()
