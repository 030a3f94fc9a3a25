# Writes the manual page with the agent's version in its header:
#   cmake -DINPUT=quenlow-agent.8 -DOUTPUT=... -DVERSION=X.Y.Z -P ManPageVersion.cmake
file(READ "${INPUT}" page)
set(header ".TH QUENLOW-AGENT 8 \"\" \"quenlow-agent\"")
string(FIND "${page}" "${header}" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "${INPUT} does not start with ${header}")
endif()
string(REPLACE "${header}" ".TH QUENLOW-AGENT 8 \"\" \"quenlow-agent ${VERSION}\"" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
