// The machine-readable result of a subcommand (--json): one JSON object,
// written by hand. Keys keep the order they were set in; strings are
// escaped, and bytes that are not UTF-8 (a file name may hold any) become
// U+FFFD, so the output is always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "download/download_job.h"

// A JSON string literal for `text`.
std::string JsonString(const std::string& text);

class JsonObject {
 public:
  // `json` is a JSON value as text (a literal, a number, another object).
  JsonObject& Raw(const std::string& key, std::string json);
  JsonObject& Str(const std::string& key, const std::string& text);
  JsonObject& Num(const std::string& key, long long value);
  JsonObject& Bool(const std::string& key, bool value);
  JsonObject& Null(const std::string& key);
  JsonObject& Obj(const std::string& key, const JsonObject& object);
  // The object, members one to a line, nested objects indented.
  std::string Text(int indent = 0) const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
  std::vector<size_t> nested_;       // members that are objects, in order
  std::vector<JsonObject> objects_;  // their values
};

// A question of the job and how the command line answered it: question
// "product_code" (the file is another product's), "app_version" (the file
// is older than the unit's application) or "unknown_product_bootloader" (a
// bootloader for a unit that did not say its product); answer "yes", "no",
// "forced" (--force) or "refused" (not answered Yes without --force).
struct QuestionAnswer {
  std::string question;
  std::string answer;
};

// The common result object of program, identify and info. `report` may be
// null (info), `file` and `log` empty (identify; info has no log).
struct ResultFields {
  std::string command;
  std::string port;               // a tray's unit: its port; "" otherwise
  std::string outcome;
  int exitStatus = 1;
  const DownloadReport* report = nullptr;
  std::string firmwarePath;       // "" without a file
  std::string fileSha256;         // when `report` has none (info); "" unknown
  JsonObject fileVersions;        // filled by the caller when it has them
  bool haveFileVersions = false;
  long long elapsedMs = 0;
  std::string logPath;            // "" when nothing was logged
  // program: the questions asked, in order ("answers"); null: no member.
  const std::vector<QuestionAnswer>* answers = nullptr;
};
// The object with its members indented by `indent` + 2 (an element of an
// array: 2), ending in a line end. "port" follows "command" only when set.
std::string ResultJson(const ResultFields& fields, int indent = 0);

// The file's product code, application version and version flag as the
// result's "file"."versions".
JsonObject FileVersionsJson(uint16_t productCode, uint16_t appVersion,
                            int versionFlag);

// The texts of VerifyResult in the JSON result.
const char* VerifyResultName(VerifyResult result);

// Writes the result `text` to standard output and makes sure all of it got
// there. When it did not (a full disk, a closed output), the result is lost:
// one line on standard error says so ("quorvel-flash `command`: ...") and
// the status becomes 1 where it was 0; a worse status (1, 130) stands.
// Returns the exit status to use.
int WriteJsonResult(const std::string& command, const std::string& text,
                    int status);
