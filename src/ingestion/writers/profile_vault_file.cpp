#include "ingestion/writers/profile_vault_file.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

// A JSON string literal is a valid YAML double-quoted scalar.
std::string yaml_scalar(const std::string& text) { return common::Json(text).dump(-1, ' ', false, common::Json::error_handler_t::replace); }

// Metadata keys come from agents and from the user's own edits. A key that
// is not a plain word (a ": ", a line break, a leading "-" or "#", quotes,
// brackets ...) would end the line early or inject lines of its own into the
// front matter, so it is written as a quoted scalar, which reads back as the
// same key.
std::string yaml_key(const std::string& key) {
  bool plain = !key.empty() && key.front() != '-' && key.front() != ' ' && key.back() != ' ';
  for (unsigned char c : key)
    plain = plain && (std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ' || c >= 0x80);
  return plain ? key : yaml_scalar(key);
}

std::string string_member(const common::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string render_profile_vault_file(const common::Json& entity) {
  std::string display_name = "My Profile";
  if (auto it = entity.find("display_name"); it != entity.end() && it->is_string()) display_name = it->get<std::string>();
  common::Json metadata = common::Json::object();
  if (auto it = entity.find("metadata"); it != entity.end() && it->is_object()) metadata = *it;

  std::string text = "---\ntype: User_Profile\n";
  text += "display_name: " + yaml_scalar(display_name) + "\n";
  text += "role: " + yaml_scalar(string_member(metadata, "role")) + "\n";
  text += "focus_areas: " + yaml_scalar(string_member(metadata, "focus_areas")) + "\n";
  for (const auto& [key, value] : metadata.items()) {
    if (!value.is_string() || key == "role" || key == "focus_areas" || key == "about" || key == "type" ||
        key == "display_name")
      continue;
    text += yaml_key(key) + ": " + yaml_scalar(value.get<std::string>()) + "\n";
  }
  text +=
      "\n"
      "# Rodazavur Adure uses this file to know who you are \u2014 connected agents read it\n"
      "# before answering questions about you. `role` and `focus_areas` are\n"
      "# suggestions; add any other field you want. Write freely below about\n"
      "# yourself, then save \u2014 Rodazavur Adure picks up the change automatically.\n"
      "---\n\n";
  const std::string about = string_member(metadata, "about");
  text += (about.empty() ? std::string("(Nothing written yet.)") : about) + "\n";
  return text;
}

common::Result<std::string, std::string> create_profile_vault_file(const std::string& vault_path,
                                                                   const common::Json& entity) {
  const fs::path path = fs::path(vault_path) / "profile.md";
  const std::string content = render_profile_vault_file(entity);
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      if (current.str() == content) return path.string();
    }
  }
  if (auto written = platform::replace_file_atomically(path, content); !written)
    return common::Err("Failed to write profile file: " + written.error());
  return path.string();
}

}  // namespace ingestion
