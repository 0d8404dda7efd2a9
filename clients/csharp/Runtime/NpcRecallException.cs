using System;
using System.Collections.Generic;

namespace NpcRecall
{
    // Every failure of a call to the service: a refusal or failure answered with an HTTP status
    // (400, 403, 404, 409, 413, 500, 503 ...), a streamed turn that ended in an error event or was
    // cut off before its last event, an answer that could not be read, or no answer at all.
    // Cancellation is not one of them: it throws OperationCanceledException. Immutable.
    public class NpcRecallException : Exception
    {
        // The HTTP status of the answer; 200 for a streamed turn that failed after its answer
        // began and for an answer the client could not read; 0 when no answer came.
        public int Status { get; private set; }

        // The answer's body as received; null when none was read.
        public string Body { get; private set; }

        // The body's "error" member when it has one, else null.
        public string Error { get; private set; }

        // The X-Error-Reason header the service adds to a 500 answer, when it does, else null.
        public string Reason { get; private set; }

        // For a streamed turn: the step its error event named ("context", "reply", "shutdown"
        // ...), else null (null too for a stream cut off without an error event).
        public string Step { get; private set; }

        public NpcRecallException(string message, int status, string body, string reason, string step, Exception inner)
            : base(message, inner)
        {
            Status = status;
            Body = body;
            Reason = reason;
            Step = step;
            Error = ErrorMember(body);
        }

        static string ErrorMember(string body)
        {
            if (string.IsNullOrEmpty(body)) return null;
            try
            {
                var members = Json.Parse(body) as Dictionary<string, object>;
                object error;
                return members != null && members.TryGetValue("error", out error) ? error as string : null;
            }
            catch (FormatException)
            {
                return null;
            }
        }
    }
}
