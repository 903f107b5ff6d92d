# A refused case whose header is gone from the tree: the probe must call it wrong rather than
# count the compiler's "No such file" as the rule at work.
set(cases
  "engine_climbs_into_a_missing_header|sayloft_engine|app/sessions/Trace.h|refused"
)
