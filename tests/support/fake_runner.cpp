/*
 * Run records each call, picks a scripted reply, and turns it into a CommandResult or a start
 * failure. Push, When, SetDefault and FailAt script the replies. One mutex guards all state, and
 * the OnCall hook runs outside it.
 */
#include "support/fake_runner.h"

namespace mirelock::testing {

core::Result<platform::CommandResult> FakeRunner::Run(const core::Context& ctx,
                                                      const std::string& executable,
                                                      const std::vector<std::string>& args) {
  if (auto st = ctx.Err(); !st) return core::Fail(core::Wrapf(st.error(), "run {}", executable));
  Reply reply;
  std::function<void(const Call&)> onCall;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{executable, args});
    onCall = onCall_;
    // Priority: a FailAt hit, then the queue, then the first matching rule, then the default. A
    // FailAt hit leaves the queue untouched.
    if (failAt_ && failAt_->first == calls_.size()) {
      reply = failAt_->second;
    } else if (!queue_.empty()) {
      reply = std::move(queue_.front());
      queue_.pop_front();
    } else {
      reply = default_;
      for (const auto& [want, r] : rules_) {
        if (want == args) {
          reply = r;
          break;
        }
      }
    }
  }
  if (onCall) onCall(Call{executable, args});
  if (reply.StartError) return core::Fail(*reply.StartError);
  platform::CommandResult result;
  result.ExitStatus = reply.ExitStatus;
  result.Output = std::move(reply.Output);
  result.ErrorOutput = std::move(reply.ErrorOutput);
  return result;
}

void FakeRunner::Push(Reply r) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(r));
}

void FakeRunner::When(std::vector<std::string> args, Reply r) {
  std::lock_guard lock(mu_);
  rules_.emplace_back(std::move(args), std::move(r));
}

void FakeRunner::SetDefault(Reply r) {
  std::lock_guard lock(mu_);
  default_ = std::move(r);
}

void FakeRunner::FailAt(int n, Reply r) {
  std::lock_guard lock(mu_);
  // Stored as an absolute call count: for example, with 3 calls recorded, FailAt(2, r) answers the
  // 5th.
  failAt_.emplace(calls_.size() + static_cast<std::size_t>(n), std::move(r));
}

void FakeRunner::OnCall(std::function<void(const Call&)> fn) {
  std::lock_guard lock(mu_);
  onCall_ = std::move(fn);
}

std::vector<FakeRunner::Call> FakeRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeRunner::callCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void FakeRunner::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  // Reset together with the calls, since its target count could otherwise be reached again.
  failAt_.reset();
}

}  // namespace mirelock::testing
