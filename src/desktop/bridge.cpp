#include "desktop/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "db/write_gate.hpp"

namespace desktop {

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string not_available_text(std::string_view name) {
  return "'" + std::string(name) + "' is not available in this version yet";
}

const common::SharedAppContext& CallEnv::context() const {
  if (!host.context) {
    // Registered before any window exists: reaching here is a programming error.
    std::fprintf(stderr, "state not managed for field `ctx` on command `%.*s`\n", static_cast<int>(command.size()),
                 command.data());
    std::abort();
  }
  return host.context;
}

namespace {

std::atomic<std::uint64_t> next_task_id{1};

// Answers an invocation exactly once; one dropped without an answer (its task
// never ran, or ran off its end abnormally) rejects with `abandoned_text`.
class Answer {
 public:
  Answer(Responder responder, std::string abandoned_text)
      : responder_(std::move(responder)), abandoned_text_(std::move(abandoned_text)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (!answered_) reject(abandoned_text_);
  }

  void resolve(const common::Json& value) {
    if (std::exchange(answered_, true)) return;
    if (responder_.resolve) responder_.resolve(value);
  }
  void reject(const std::string& text) {
    if (std::exchange(answered_, true)) return;
    if (responder_.reject) responder_.reject(common::Json(text));
  }

 private:
  Responder responder_;
  std::string abandoned_text_;
  bool answered_ = false;
};

// Decodes, runs and answers one invocation of `row`; `who` names the thread
// of work in the text of an abnormal end ("task 7" or "command x").
void run_row(const Row& row, const Host& host, const common::Json& args, common::AppHandle app, Answer& answer,
             const std::string& who) {
  // The user waits for the answer: the command's writes go before the
  // indexing's, as an agent's do.
  const db::ForegroundWrites foreground;
  try {
    auto decoded = decode_arguments(row.name, row.args, args);
    if (!decoded) {
      answer.reject(decoded.error());
      return;
    }
    CallEnv env{row.name, host, std::move(app)};
    if (row.needs_context) (void)env.context();

    Reply reply = common::Err(not_available_text(row.name));
    if (auto installed = host.bodies.find(row.name); installed != host.bodies.end() && installed->second)
      reply = installed->second(*decoded, env);
    else if (row.body)
      reply = row.body(*decoded, env);

    if (reply)
      answer.resolve(*reply);
    else
      answer.reject(reply.error());
  } catch (const std::exception& e) {
    answer.reject(who + " panicked with message \"" + e.what() + "\"");
  } catch (...) {
    answer.reject(who + " panicked");
  }
}

}  // namespace

Bridge::Bridge(Host host) : host_(std::make_shared<const Host>(std::move(host))) {}

void Bridge::invoke(std::string_view name, const common::Json& args, common::AppHandle app,
                    Responder responder) const {
  const Row* row = find_row(name);
  if (row == nullptr) {
    Answer(std::move(responder), {}).reject(unknown_command_text(name));
    return;
  }
  if (row->mode == RunMode::Inline) {
    const std::string who = "command " + std::string(row->name);
    Answer answer(std::move(responder), who + " panicked");
    run_row(*row, *host_, args, std::move(app), answer, who);
    return;
  }
  const std::string who = "task " + std::to_string(next_task_id.fetch_add(1));
  // The task owns its answer: if the runtime drops it unrun, the answer's
  // end rejects the invocation instead of leaving the page waiting.
  auto answer = std::make_shared<Answer>(std::move(responder), who + " was cancelled");
  try {
    boost::asio::post(host_->runtime, [host = host_, row, args, app = std::move(app), answer, who]() mutable {
      run_row(*row, *host, args, std::move(app), *answer, who);
    });
  } catch (...) {
    // No runtime to take the task: the answer's end rejects it.
  }
}

}  // namespace desktop
