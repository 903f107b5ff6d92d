#include "app/capture/IdleInhibitor.h"

namespace Sayloft {
namespace {

class NoInhibitor : public IdleInhibitor {
public:
    std::unique_ptr<IdleInhibition> inhibit(const std::string&) override {
        return std::make_unique<IdleInhibition>();
    }
};

} // namespace

std::shared_ptr<IdleInhibitor> IdleInhibitor::standard() {
    static const auto inhibitor = std::make_shared<NoInhibitor>();
    return inhibitor;
}

} // namespace Sayloft
