/*
 * Implements ScriptedService on a TestServer: two GET handlers, for the token path and the speech
 * path, append each request they see to their own log under one mutex, copy the scripted Answer
 * out under that same lock and send it only after the lock is released. Tests can therefore
 * rescript answers and read the logs from their own thread while the server's thread answers.
 * Endpoints hands out the server's loopback port with the test keys, and QueryValue picks single
 * values out of the recorded targets.
 */
#include "tests/app/scripted_service.h"

#include <utility>

namespace sonavel::test {
namespace {

// With an empty contentType the body is set directly, so the answer carries no Content-Type
// header; set_content would always add one.
void Send(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.extraHeaders) res.set_header(name, value);
  if (answer.contentType.empty()) {
    res.body = answer.body;
  } else {
    res.set_content(answer.body, answer.contentType.c_str());
  }
}

}  // namespace

// Both handlers are registered before Start, so no request can reach the server before its route
// exists.
ScriptedService::ScriptedService() : server_(TestCa::Local()) {
  speechAnswer_ = {200, "audio/mp3", kSpeechBody, {}};
  server_->Get("/oauth/2.0/token", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      token_.push_back({req.method, req.target, req.headers});
      if (tokenAnswer_) {
        answer = *tokenAnswer_;
      } else {
        // N is the count of token requests so far, this one included, so the first is "tok-1";
        // requests that got a scripted answer are counted too.
        answer = {200,
                  "application/json",
                  "{\"access_token\":\"tok-" + std::to_string(token_.size()) +
                      "\",\"expires_in\":2592000}",
                  {}};
      }
    }
    Send(answer, res);
  });
  server_->Get("/text2audio", [this](const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      speech_.push_back({req.method, req.target, req.headers});
      answer = speechAnswer_;
    }
    Send(answer, res);
  });
  server_.Start();
}

ScriptedService::~ScriptedService() { server_.Stop(); }

SpeechEndpoints ScriptedService::Endpoints() const {
  const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
  return {host, host, kTestApiKey, kTestSecretKey};
}

void ScriptedService::SetTokenAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  tokenAnswer_ = std::move(answer);
}

void ScriptedService::SetSpeechAnswer(Answer answer) {
  std::lock_guard lock(mutex_);
  speechAnswer_ = std::move(answer);
}

std::vector<SeenRequest> ScriptedService::TokenRequests() const {
  std::lock_guard lock(mutex_);
  return token_;
}

std::vector<SeenRequest> ScriptedService::SpeechRequests() const {
  std::lock_guard lock(mutex_);
  return speech_;
}

// Walks the &-separated items after the first '?', and the first item that begins with key plus
// '=' wins. Values are returned undecoded. For "/a?x=1&tok=t2" and key "tok" it returns "t2",
// while key "to" matches nothing because "to=" is not a prefix of "tok=t2". Testing pos <= size
// lets a trailing empty item be looked at.
std::string QueryValue(const std::string& target, const std::string& key) {
  const auto query = target.find('?');
  if (query == std::string::npos) return {};
  std::size_t pos = query + 1;
  while (pos <= target.size()) {
    std::size_t end = target.find('&', pos);
    if (end == std::string::npos) end = target.size();
    const std::string item = target.substr(pos, end - pos);
    if (item.compare(0, key.size() + 1, key + "=") == 0) return item.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace sonavel::test
