s/\b(Bearer|Basic)[[:space:]]+[A-Za-z0-9._~+/=-]{8,}/\1 [removed]/gI
s/\b(Authorization|Cookie|Set-Cookie|X-Monitor-Token)[[:space:]]*[:=][[:space:]]*[^\r\n]+/\1: [removed]/gI
s/("(token|access[_-]?token|id[_-]?token|refresh([_-]?token)?|password|passwd|pwd|passphrase|psk|api[_-]?key|apikey|code_verifier|cookie)"[[:space:]]*:[[:space:]]*)("([^"\\]|\\.)*"|[^,}[:space:]]+)/\1"[removed]"/gI
s/(\b(token|access[_-]?token|id[_-]?token|refresh([_-]?token)?|password|passwd|pwd|passphrase|psk|api[_-]?key|apikey|code_verifier|cookie)\b[[:space:]]*[=:][[:space:]]*)("[^"]*"|'[^']*'|[^[:space:]&,;]+)/\1[removed]/gI
s/([?&](token|code|sig|signature|access_token|id_token)=)[^&[:space:]"']+/\1[removed]/gI
s/\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/[removed]/gI
s/(\bid[[:space:]]+)[A-Za-z0-9+/_-]{32,}={0,2}/\1[removed]/gI
