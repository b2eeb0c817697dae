// approval.h
// A person's yes before a call above KAVREL_MCP_CONFIRM_ABOVE_SATS, asked
// through the host with elicitation/create: a form with one boolean field,
// "approve", unticked at first, under the question's message.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "client/spend_policy.h"
#include "mcp/client_requests.h"

namespace mcp {

// The params of the question's elicitation/create, compact JSON:
// {"message","requestedSchema"}, with "mode":"form" when `withMode`.
std::string approvalRequest(const client::ApprovalQuestion& question, bool withMode = false);

// The person's answer in an elicitation/create result (raw JSON): "accept" with
// "approve" true: Accepted; "accept" otherwise, or "decline": Declined;
// "cancel": Cancelled. Errors: no action, an unknown action.
platform::Result<client::Approval> approvalOf(std::string_view result);

// Asks on behalf of `owner` through `send` and waits at most question.timeout.
// Accepted with "approve" true: Accepted; accepted with it false, or declined:
// Declined; cancelled by the person, or `stop` requested meanwhile: Cancelled;
// no response in time: NoAnswer. Errors: the client's error response, the input
// ending, an answer without a known action.
platform::Result<client::Approval> askApproval(ClientRequests& requests, std::string_view owner,
                                               const ClientRequests::Send& send,
                                               const client::ApprovalQuestion& question, std::stop_token stop);

}  // namespace mcp
