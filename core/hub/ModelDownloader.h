// The model hub client's resolver of model repositories, as the model lifecycle manager sees it:
// a handle that the manager keeps and passes to its loader, never calling it. The hub client
// gives it its operations. Shared through std::shared_ptr; no state of its own yet.
#pragma once

#include <functional>

namespace OndrelCore {

// The progress object of a download, defined with the hub client's downloads. Receivers of a
// progress callback may read it from any thread.
class Progress;

using ProgressCallback = std::function<void(const Progress&)>;

class ModelDownloader {
public:
    virtual ~ModelDownloader() = default;
};

} // namespace OndrelCore
