// One answer of the server: the content type and the body bytes.
#pragma once

#include <string>
#include <utility>

namespace kest {

enum class ServerItemResponseSendType { HTTP = 0, WEBSOCKET = 1 };

class ServerItemResponse {
 public:
  ServerItemResponse(std::string type, std::string data,
                     ServerItemResponseSendType send_type = ServerItemResponseSendType::HTTP)
      : response_type_(std::move(type)), data_(std::move(data)), send_type_(send_type) {}

  const std::string& get_response_type() const { return response_type_; }
  // The body bytes; may contain zero bytes.
  const std::string& get_data() const { return data_; }
  ServerItemResponseSendType get_send_type() const { return send_type_; }

  static ServerItemResponse text(std::string body) { return {"text/plain", std::move(body)}; }

 private:
  std::string response_type_;
  std::string data_;
  ServerItemResponseSendType send_type_;
};

}  // namespace kest
