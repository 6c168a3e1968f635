/*
 * Builds the HTTP/1.1 answers the bridge sends for the WLAN Pi. piHead writes the status line,
 * content type, CORS fields sorted as whole lines, no-store and the pass-through fields.
 * sendPiResponse ends a buffered answer with Content-Length and "Connection: close", or, for an
 * answer already streamed, writes only its last chunk or resets the connection.
 * PiStreamToBridgeClient sends the same head with chunked encoding and then passes each piece to
 * writeChunk, with kPiStreamStall as the wait for a stalled client.
 */
#include "app/bridge/PiResponse.h"

#include <algorithm>
#include <map>
#include <string>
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

namespace {

// Status line, content type and CORS fields, then the fields every bridge answer of the Pi gets.
std::string piHead(int status, const std::string& contentType, const std::map<std::string, std::string>& corsFields) {
    std::vector<std::string> cors;
    for (const auto& [name, value] : corsFields) cors.push_back(name + ": " + value);
    // The lines are sorted as whole text, not by field name alone, so their order is the byte
    // order of "name: value" and does not change between answers.
    std::sort(cors.begin(), cors.end());
    std::string head;
    head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(piReasonPhrase(status)).append("\r\n");
    head.append("Content-Type: ").append(contentType).append("\r\n");
    for (const auto& line : cors) head.append(line).append("\r\n");
    head.append("Cache-Control: no-store\r\n");
    head.append(kPiPassThroughFields);
    return head;
}

}  // namespace

void sendPiResponse(int fd, const PiBridgeResponse& response, bool privateNetwork) {
    if (response.streamed) {
        // The head and body chunks are already on the wire. An answer that broke off, or whose
        // final chunk cannot be written within the stall time, ends through resetConnectionOnClose
        // instead of the terminating chunk that would mark the body as whole.
        if (!response.complete || !writeLastChunk(fd, kPiStreamStall)) resetConnectionOnClose(fd);
        return;
    }
    std::string head = piHead(response.status, response.contentType, piCORSHeaderFields(response, privateNetwork));
    head.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    head.append("Connection: close\r\n\r\n");
    writeAll(fd, head);
    writeAll(fd, response.body);
}

PiBodyMode PiStreamToBridgeClient::begin(int status, const std::string& contentType) {
    std::string head = piHead(status, contentType, piCORSHeaderFields(status, privateNetwork_));
    head.append("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    // A client that has gone still lets the call end at once, through write().
    (void)writeWhileTaken(fd_, head, kPiStreamStall);
    // Stream mode is returned even when the head could not be written; the failure then shows in
    // the first write().
    return PiBodyMode::stream;
}

bool PiStreamToBridgeClient::write(std::string_view piece) { return writeChunk(fd_, piece, kPiStreamStall); }

}  // namespace ferrowave
