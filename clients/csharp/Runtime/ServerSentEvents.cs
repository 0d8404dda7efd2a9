using System;
using System.Text;

namespace NpcRecall
{
    // Splits a text/event-stream into events as its bytes arrive, in pieces of any size: lines
    // end with LF, CR LF or CR; "event:" names the event (default "message"), "data:" lines are
    // joined with LF, a line starting with ':' is a comment, and a blank line ends the event.
    // An event not ended by a blank line when the stream stops is never delivered. Not
    // thread-safe: one reader feeds it.
    internal sealed class ServerSentEvents
    {
        readonly Decoder decoder = new UTF8Encoding(false, false).GetDecoder();
        readonly Action<string, string> onEvent;
        readonly StringBuilder line = new StringBuilder();
        readonly StringBuilder data = new StringBuilder();
        string eventName;
        bool hasData, afterCarriageReturn;
        char[] chars = new char[0];

        // `onEvent` receives each event's name and data, in order.
        public ServerSentEvents(Action<string, string> onEvent) { this.onEvent = onEvent; }

        public void Feed(byte[] bytes, int offset, int count)
        {
            int needed = decoder.GetCharCount(bytes, offset, count, false);
            if (chars.Length < needed) chars = new char[needed];
            int decoded = decoder.GetChars(bytes, offset, count, chars, 0, false);
            for (int i = 0; i < decoded; ++i)
            {
                char c = chars[i];
                if (afterCarriageReturn)
                {
                    afterCarriageReturn = false;
                    if (c == '\n') continue;  // the LF of a CR LF
                }
                if (c == '\r') { afterCarriageReturn = true; EndLine(); }
                else if (c == '\n') EndLine();
                else line.Append(c);
            }
        }

        void EndLine()
        {
            string text = line.ToString();
            line.Length = 0;
            if (text.Length == 0)
            {
                if (hasData || eventName != null)
                {
                    string name = eventName ?? "message";
                    string payload = data.ToString();
                    eventName = null;
                    hasData = false;
                    data.Length = 0;
                    onEvent(name, payload);
                }
                return;
            }
            if (text[0] == ':') return;
            int colon = text.IndexOf(':');
            string field = colon < 0 ? text : text.Substring(0, colon);
            string value = colon < 0 ? "" : text.Substring(colon + 1);
            if (value.Length > 0 && value[0] == ' ') value = value.Substring(1);
            if (field == "event")
            {
                eventName = value;
            }
            else if (field == "data")
            {
                if (hasData) data.Append('\n');
                data.Append(value);
                hasData = true;
            }
        }
    }
}
