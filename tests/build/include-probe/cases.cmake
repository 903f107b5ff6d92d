# <probe>|<library it is compiled against>|<header it includes>|<builds or refused>
set(cases
  "speech_climbs_into_app|sonalet|app/values/WhisperError.h|refused"
  "core_climbs_into_speech|ondrel_core|speech/Sonalet.h|refused"
  "platform_climbs_into_core|platform_sys|core/support/ContractError.h|refused"
  "values_climb_into_engine|sayloft_values|app/engine/WhisperEngine.h|refused"
  "capture_looks_beside_at_engine|sayloft_capture|app/engine/WhisperEngine.h|refused"
  "engine_climbs_into_sessions|sayloft_engine|app/sessions/Trace.h|refused"
  "sessions_climb_into_cli|sayloft_sessions|app/cli/SayloftMain.h|refused"
  "engine_has_no_qt|sayloft_engine|QObject|refused"
  "sessions_have_no_qt_widgets|sayloft_sessions|QWidget|refused"
  "engine_includes_the_facade|sayloft_engine|speech/Sonalet.h|builds"
  "sessions_include_the_values|sayloft_sessions|app/values/RecordingChoices.h|builds"
  "sessions_include_qt_core|sayloft_sessions|QObject|builds"
  "ui_includes_qt_widgets|sayloft_ui|QWidget|builds"
)
