# QUENLOW_SOURCE_DATE_EPOCH: the time that dates what the packages carry
# (file times, the bill of materials), so that two builds of one commit
# give the same bytes. SOURCE_DATE_EPOCH when set, else the time of the
# checked-out commit, else 0.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QUENLOW_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE QUENLOW_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
  if(NOT QUENLOW_SOURCE_DATE_EPOCH)
    set(QUENLOW_SOURCE_DATE_EPOCH 0)
  endif()
endif()
