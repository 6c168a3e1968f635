#include "app/bridge/PiResponse.h"

#include <algorithm>
#include <vector>

#include "app/bridge/LocalHttp.h"

namespace ferrowave {

const char* piReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        default: return "Bad Gateway";
    }
}

void sendPiResponse(int fd, const PiBridgeResponse& response, bool privateNetwork) {
    std::vector<std::string> cors;
    for (const auto& [name, value] : piCORSHeaderFields(response, privateNetwork))
        cors.push_back(name + ": " + value);
    std::sort(cors.begin(), cors.end());
    std::string head;
    head.append("HTTP/1.1 ").append(std::to_string(response.status)).append(" ").append(piReasonPhrase(response.status)).append("\r\n");
    head.append("Content-Type: ").append(response.contentType).append("\r\n");
    for (const auto& line : cors) head.append(line).append("\r\n");
    head.append("Cache-Control: no-store\r\n");
    head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    writeAll(fd, head);
    writeAll(fd, response.body);
}

}  // namespace ferrowave
