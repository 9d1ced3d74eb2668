// The user's side of the shared chat: a message posted as "human" is stored
// first, then pushed to the agents' open streams and to every window as
// "agent-chat-message", the same object each time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "desktop/commands/frame.hpp"

namespace desktop::commands {

Reply post_chat_message_as_human(const std::string& db_path, const std::string& body,
                                      const std::optional<std::string>& reply_to, const common::AppHandle& app);
// Newest first; the page's "more" flag is not part of the answer.
Reply list_chat_messages(const std::string& db_path, std::uint64_t limit,
                              const std::optional<std::string>& before);
Reply get_chat_receipts(const std::string& db_path, const std::vector<std::string>& message_ids);

// The rows of the command table: the frame, then the body above.
Reply post_chat_message_as_human(const Args& args, const CallEnv& env);
Reply list_chat_messages(const Args& args, const CallEnv& env);
Reply get_chat_receipts(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
