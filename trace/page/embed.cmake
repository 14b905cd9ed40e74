# Script mode (cmake -P): writes OUT, a C++ source holding the replay page's
# static parts as byte arrays:
#   page_head   everything up to the title
#   page_middle from the title's end to the run's data
#   page_tail   from the data's end to the end of the page
# The style and the script are inlined, and the Content-Security-Policy
# names their SHA-256 hashes: the page may run exactly that script and use
# exactly that style, and may load nothing at all, so that no text of the
# run, whatever it holds, can make the page run code or reach the network.
#
# Inputs: HTML (the template), CSS, SCRIPTS (a list, concatenated in order),
# OUT.

cmake_policy(VERSION 3.25)

# base64 of a hex string: CSP hashes are the digest's bytes in base64.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    # Three bytes (six hex digits) at a time; pad the last group.
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} group)
    set(bytes 0)
    if(take EQUAL 6)
      set(bytes 3)
    elseif(take EQUAL 4)
      set(bytes 2)
      string(APPEND group "00")
    else()
      set(bytes 1)
      string(APPEND group "0000")
    endif()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 c)
      list(APPEND chars "${c}")
    endforeach()
    if(bytes EQUAL 1)
      list(POP_BACK chars)
      list(POP_BACK chars)
      list(APPEND chars "=" "=")
    elseif(bytes EQUAL 2)
      list(POP_BACK chars)
      list(APPEND chars "=")
    endif()
    list(JOIN chars "" piece)
    string(APPEND result "${piece}")
    set(chars "")
    math(EXPR i "${i} + ${take}")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(READ ${HTML} html)
file(READ ${CSS} css)
# The scripts share one function scope: nothing of theirs becomes a global
# of the page, and strict mode holds for all of them.
set(script "\n(() => {\n\"use strict\";\n")
foreach(s ${SCRIPTS})
  file(READ ${s} body)
  string(APPEND script "${body}")
endforeach()
string(APPEND script "})();\n")

foreach(part css script)
  string(FIND "${${part}}" "</" close)
  if(NOT close EQUAL -1)
    # "</" could end the element early; the sources write "<\/" instead.
    message(FATAL_ERROR "the page's ${part} holds \"</\"; write \"<\\/\"")
  endif()
endforeach()

string(SHA256 script_hash "${script}")
string(SHA256 style_hash "${css}")
hex_to_base64(${script_hash} script_b64)
hex_to_base64(${style_hash} style_b64)
set(csp "default-src 'none'; script-src 'sha256-${script_b64}'; style-src 'sha256-${style_b64}'; img-src data:; base-uri 'none'; form-action 'none'")

foreach(marker @CSP@ @CSS@ @SCRIPT@ @TITLE@ @DATA@)
  string(FIND "${html}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${HTML}: the marker ${marker} is missing")
  endif()
endforeach()

string(REPLACE "@CSP@" "${csp}" html "${html}")
# Split before inlining, so that nothing inside the style or the script
# can be taken for a marker.
string(FIND "${html}" "@TITLE@" title_at)
string(FIND "${html}" "@DATA@" data_at)
string(SUBSTRING "${html}" 0 ${title_at} head)
math(EXPR middle_from "${title_at} + 7")
math(EXPR middle_len "${data_at} - ${middle_from}")
string(SUBSTRING "${html}" ${middle_from} ${middle_len} middle)
math(EXPR tail_from "${data_at} + 6")
string(SUBSTRING "${html}" ${tail_from} -1 tail)
foreach(part head middle tail)
  string(REPLACE "@CSS@" "${css}" ${part} "${${part}}")
  string(REPLACE "@SCRIPT@" "${script}" ${part} "${${part}}")
endforeach()

# Byte arrays rather than string literals: no escaping rules to get wrong
# and no literal length limits.
set(source "// Generated from the replay page's sources; edit those, not this.\n")
string(APPEND source "#include <cstddef>\n\nnamespace trace::page_assets {\n")
foreach(part head middle tail)
  set(tmp ${OUT}.${part}.tmp)
  file(WRITE ${tmp} "${${part}}")
  file(READ ${tmp} hex HEX)
  file(REMOVE ${tmp})
  string(LENGTH "${hex}" hex_len)
  math(EXPR len "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND source "extern const unsigned char page_${part}[];\nextern const std::size_t page_${part}_size;\n")
  string(APPEND source "const unsigned char page_${part}[] = {${bytes}0};\n")
  string(APPEND source "const std::size_t page_${part}_size = ${len};\n")
endforeach()
string(APPEND source "} // namespace trace::page_assets\n")
file(WRITE ${OUT}.new "${source}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
