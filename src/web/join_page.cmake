# cmake -DOUT=page.html -DPARTS="a;b;..." -P join_page.cmake
# Joins the page's parts in the given order and refuses a page that would break in the browser:
# exactly one "</head>" (the server puts its settings blocks in front of the first one) and no
# "</script" inside the inline script, which would end it early.
#
# The script files become one strict classic script (the shell and the server know only an
# inline script, and the run's nonce goes on its tag). Each file is a block of its own, so its
# declarations are private; a file takes what it needs from the files before it out of kiv at
# its top, reaches later files through kiv when it runs, and ends with the one line that adds
# what it provides: Object.assign(kiv, { ... }). tests/browser/names.test.mjs checks all that.
set(page "")
set(first_js 1)
foreach(part ${PARTS})
  file(READ ${part} text)
  get_filename_component(ext ${part} LAST_EXT)
  get_filename_component(name ${part} NAME)
  if(ext STREQUAL ".js")
    if(first_js)
      set(first_js 0)
      string(APPEND page "\"use strict\";\n// What each file of the page gives the others; see src/web/join_page.cmake.\nconst kiv = {};\n")
    endif()
    string(APPEND page "\n// ---- ${name}\n{\n${text}}\n")
  else()
    string(APPEND page "${text}")
  endif()
endforeach()

string(TOLOWER "${page}" low)
string(REGEX MATCHALL "</head>" heads "${low}")
list(LENGTH heads n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "page: expected one </head>, found ${n}")
endif()
string(REGEX MATCHALL "<script" opens "${low}")
list(LENGTH opens n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "page: expected one inline script, found ${n} <script tags")
endif()
string(FIND "${low}" "<script>" s)
string(FIND "${low}" "</script" e REVERSE)
string(SUBSTRING "${low}" ${s} -1 rest)
string(FIND "${rest}" "</script" first)
math(EXPR first "${first} + ${s}")
if(NOT first EQUAL e)
  message(FATAL_ERROR "page: \"</script\" inside the inline script")
endif()
math(EXPR body_start "${s} + 8")
string(SUBSTRING "${page}" ${body_start} 16 head)
if(NOT head MATCHES "^\n?\"use strict\";")
  message(FATAL_ERROR "page: the script must start with \"use strict\";")
endif()
string(REGEX MATCHALL "<style" styles "${low}")
list(LENGTH styles n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "page: expected one style sheet, found ${n}")
endif()
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
