/*
 * Handles the user's side of the chat: posting a message, listing a page of messages and fetching
 * receipts. The overloads taking Args find the database path and unpack arguments, and those
 * taking plain values do the work. Posting alone reaches beyond storage, passing the stored
 * message on to agents and windows.
 */
#include "desktop/commands/chat.hpp"

#include "db/tasks/chat.hpp"
#include "mcp_server/agent_events.hpp"

namespace desktop::commands {

using common::Json;

Reply post_chat_message_as_human(const std::string& db_path, const std::string& body,
                                      const std::optional<std::string>& reply_to, const common::AppHandle& app) {
  auto posted = db::post_chat_message(db_path, db::kUserPosterName, body, reply_to);
  // Returning here keeps a message that was not stored from being shown to anyone.
  if (!posted) return common::Err(posted.error().display());
  mcp_server::broadcast_notification("notifications/chat_message", *posted);
  app.emit("agent-chat-message", *posted);
  // Moved only now, since both pushes above still read the object.
  return std::move(*posted);
}

Reply list_chat_messages(const std::string& db_path, std::uint64_t limit,
                              const std::optional<std::string>& before) {
  auto page = db::list_chat_messages_page(db_path, limit, before);
  if (!page) return common::Err(page.error().display());
  // Only the messages leave the page object; before, when given, is passed to storage unchanged as
  // the paging position.
  return Json(std::move(page->messages));
}

Reply get_chat_receipts(const std::string& db_path, const std::vector<std::string>& message_ids) {
  return db_reply(db::chat_receipts_for(db_path, message_ids));
}

Reply post_chat_message_as_human(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return post_chat_message_as_human(*db_path, args.text("body"), args.opt_text("replyTo"), env.app);
}

Reply list_chat_messages(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return list_chat_messages(*db_path, args.count("limit"), args.opt_text("before"));
}

Reply get_chat_receipts(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return get_chat_receipts(*db_path, args.texts("messageIds"));
}


}  // namespace desktop::commands
