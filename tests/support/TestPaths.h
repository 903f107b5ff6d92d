// Where the tests and benchmarks find the tree's data and the programs built for them. The build
// writes the paths into a source of its own (cmake/TestPaths.cmake), so that no other source holds
// a path of its tree and a clone elsewhere compiles them from the compiler cache. Any thread.
#pragma once

namespace TestPaths {

extern const char* const fixturesFolder; // tests/fixtures
extern const char* const testsFolder;    // tests/
extern const char* const buildFolder;    // the build tree
extern const char* const standInModel;   // the stand-in model the build bundles
extern const char* const speakingModel;  // a model that says "Hello world" for any sound

// The built programs, and the scripts and tools the tests run. Empty when the tree has no such
// target (a tree of benchmarks alone).
extern const char* const sayloftProgram;
extern const char* const quitProgram;
extern const char* const recordOnlyProgram;
extern const char* const traceHelper;
extern const char* const tonePlayer;
extern const char* const simplePlayer;
extern const char* const relaunchProgram;
extern const char* const instanceProgram;
extern const char* const exitProgram;
extern const char* const displayEndProgram;
extern const char* const signalProgram;
extern const char* const liveTakeProgram;
extern const char* const sessionManager;
extern const char* const whisperProbe;
extern const char* const hubSnapshotProcess;
extern const char* const fileManagerScript;
extern const char* const updateServerScript;
extern const char* const layoutScript;
extern const char* const cmakeProgram;

} // namespace TestPaths
