# Writes OUTPUT, the source of corvaneVersion(), from `git describe --tags --always --dirty`
# in SOURCE_DIR ("unknown" outside a git checkout or without git). Run at every build;
# the file is rewritten only when the version changed, so an unchanged version
# recompiles and relinks nothing.
set(version unknown)
if(GIT)
  execute_process(COMMAND ${GIT} describe --tags --always --dirty
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(result EQUAL 0 AND described MATCHES "^[A-Za-z0-9._+-]+$")
    set(version ${described})
  endif()
endif()
file(WRITE ${OUTPUT}.new
"// Written at build time from git describe; do not edit.
#include \"common/version.h\"

namespace corvane {

std::string_view corvaneVersion() { return \"${version}\"; }

}  // namespace corvane
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
