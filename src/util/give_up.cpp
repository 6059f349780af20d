/*
 * A thread-local pointer heads a stack of scopes linked through outer_, and given_up() consults
 * only the innermost scope, remembering a yes in gone_.
 */
#include "util/give_up.h"

namespace kiv::util {
namespace {
thread_local GiveUpScope* t_scope = nullptr;
}

GiveUpScope::GiveUpScope(std::function<bool()> wanted)
    : wanted_(std::move(wanted)), asked_(std::chrono::steady_clock::now()), outer_(t_scope) {
    t_scope = this;
}

GiveUpScope::~GiveUpScope() {
    t_scope = outer_;
}

bool given_up() {
    GiveUpScope* s = t_scope;
    if (!s || !s->wanted_) return false;
    if (s->gone_) return true;
    const auto now = std::chrono::steady_clock::now();
    // Too soon since the last ask: answer no without calling wanted_.
    if (now - s->asked_ < k_give_up_interval) return false;
    s->asked_ = now;
    s->gone_ = !s->wanted_();
    return s->gone_;
}

}  // namespace kiv::util
