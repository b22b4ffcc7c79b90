# Writes OUTPUT, a C++ source defining dashboardAssets() with the bytes of every file of
# ASSET_DIR, each as a raw string literal (run by the build whenever an asset changes).
file(GLOB assets RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(SORT assets)
set(body "")
foreach(name ${assets})
  file(READ ${ASSET_DIR}/${name} content)
  string(FIND "${content}" ")orvo_asset\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name} holds the literal's end marker")
  endif()
  get_filename_component(ext ${name} EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "${name}: no media type for ${ext}")
  endif()
  string(APPEND body "        {\"/${name}\", \"${type}\", R\"orvo_asset(${content})orvo_asset\"},\n")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from tools/orvo/dashboard/ by EmbedAssets.cmake.
#include \"DashboardAssets.h\"

namespace orvo {
namespace cli {

const std::vector<DashboardAsset>& dashboardAssets() {
    static const std::vector<DashboardAsset> assets = {
${body}    };
    return assets;
}

}  // namespace cli
}  // namespace orvo
")
configure_file(${OUTPUT}.new ${OUTPUT} COPYONLY)
