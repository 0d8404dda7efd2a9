using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading.Tasks;

namespace NpcRecall
{
    // One HTTP/1.1 request and its answer on a connection of its own, closed at the end
    // ("Connection: close"), so that closing it is how a call is cancelled and a cut answer is
    // always seen as cut. The request target is sent byte for byte as given: System.Uri, which
    // HttpClient needs, folds "%2E%2E" segments on Mono (and so in Unity), and an id ".." would
    // then reach another route. Not thread-safe: one caller reads the answer; Dispose may be
    // called from any thread to abort a read.
    internal sealed class HttpExchange : IDisposable
    {
        const int MaxHeaderBytes = 64 * 1024;
        const int BodyPart = 64 * 1024;
        static readonly char[] LineBreaks = { '\r', '\n', '\0' };

        readonly TcpClient connection;
        readonly NetworkStream stream;
        readonly byte[] buffer = new byte[16 * 1024];
        int bufferStart, bufferEnd;

        bool chunked, finished, chunkNeedsLineEnd;
        long remaining = -1;  // bytes of a Content-Length body still to read; -1 reads to the end
        long chunkLeft;

        public int Status { get; private set; }
        public Dictionary<string, string> Headers { get; private set; }  // names lower-cased

        HttpExchange(TcpClient connection)
        {
            this.connection = connection;
            stream = connection.GetStream();
        }

        // Connects, sends the request (`body` of the type `bodyType`, or none when null) and reads
        // the answer's status line and headers. Throws
        // IOException or SocketException when that fails, ObjectDisposedException when the
        // exchange was disposed meanwhile (the caller cancelled it).
        public static async Task<HttpExchange> StartAsync(string host, int port, string method, string target,
            IEnumerable<KeyValuePair<string, string>> headers, byte[] body, string bodyType, Action<IDisposable> started)
        {
            var connection = new TcpClient { NoDelay = true };
            started(connection);
            IPAddress address;
            if (IPAddress.TryParse(host, out address)) await connection.ConnectAsync(address, port);  // no name lookup
            else await connection.ConnectAsync(host, port);
            var exchange = new HttpExchange(connection);
            started(exchange);

            var head = new StringBuilder();
            head.Append(method).Append(' ').Append(target).Append(" HTTP/1.1\r\n");
            head.Append("Host: ").Append(host).Append(':').Append(port.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
            head.Append("Connection: close\r\n");
            foreach (var header in headers)
            {
                // A line break in a header would end it and start another, or the request's body.
                if (header.Key.IndexOfAny(LineBreaks) >= 0 || header.Key.IndexOf(':') >= 0 || (header.Value ?? "").IndexOfAny(LineBreaks) >= 0)
                    throw new ArgumentException("a header name or value holds a line break or a name a colon: " + header.Key);
                head.Append(header.Key).Append(": ").Append(header.Value).Append("\r\n");
            }
            if (body != null)
            {
                head.Append("Content-Type: ").Append(bodyType).Append("\r\n");
                head.Append("Content-Length: ").Append(body.Length.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
            }
            head.Append("\r\n");
            byte[] headBytes = Encoding.UTF8.GetBytes(head.ToString());
            if (body != null && body.Length <= BodyPart)
            {
                // A small request goes out in one write, so in one packet.
                var whole = new byte[headBytes.Length + body.Length];
                Buffer.BlockCopy(headBytes, 0, whole, 0, headBytes.Length);
                Buffer.BlockCopy(body, 0, whole, headBytes.Length, body.Length);
                await exchange.stream.WriteAsync(whole, 0, whole.Length);
            }
            else
            {
                await exchange.stream.WriteAsync(headBytes, 0, headBytes.Length);
                if (body != null) await exchange.WriteBodyAsync(body);
            }
            await exchange.ReadHeadAsync();
            return exchange;
        }

        // Sends the body in parts. The service may refuse a request (413 for a body too large)
        // before reading all of it and then close the connection: the refusal is the answer,
        // so the body stops when an answer has begun, and a write that fails leaves the answer
        // to be read.
        async Task WriteBodyAsync(byte[] body)
        {
            try
            {
                for (int at = 0; at < body.Length && connection.Available == 0; at += BodyPart)
                    await stream.WriteAsync(body, at, Math.Min(BodyPart, body.Length - at));
            }
            catch (IOException)
            {
                if (connection.Available == 0) throw;
            }
        }

        async Task ReadHeadAsync()
        {
            int read = 0;
            string statusLine = await ReadLineAsync();
            if (statusLine == null) throw new IOException("the connection closed before an answer");
            string[] parts = statusLine.Split(' ');
            int status;
            if (parts.Length < 2 || !parts[0].StartsWith("HTTP/", StringComparison.Ordinal) ||
                !int.TryParse(parts[1], NumberStyles.None, CultureInfo.InvariantCulture, out status))
                throw new IOException("not an HTTP answer: " + statusLine);
            Status = status;
            Headers = new Dictionary<string, string>();
            while (true)
            {
                string line = await ReadLineAsync();
                if (line == null) throw new IOException("the connection closed inside the answer's headers");
                if (line.Length == 0) break;
                read += line.Length;
                if (read > MaxHeaderBytes) throw new IOException("the answer's headers are too large");
                int colon = line.IndexOf(':');
                if (colon <= 0) continue;
                string name = line.Substring(0, colon).Trim().ToLowerInvariant();
                string value = line.Substring(colon + 1).Trim();
                string earlier;
                Headers[name] = Headers.TryGetValue(name, out earlier) ? earlier + ", " + value : value;
            }
            string framing;
            if (Headers.TryGetValue("transfer-encoding", out framing) && framing.ToLowerInvariant().Contains("chunked"))
            {
                chunked = true;
            }
            else if (Headers.TryGetValue("content-length", out framing))
            {
                if (!long.TryParse(framing, NumberStyles.None, CultureInfo.InvariantCulture, out remaining))
                    throw new IOException("a bad Content-Length: " + framing);
            }
        }

        // Reads the next bytes of the answer's body into `destination`: how many, or 0 at its end.
        // Throws IOException when the connection closes before the body's end.
        public async Task<int> ReadBodyAsync(byte[] destination, int offset, int count)
        {
            if (finished || count == 0) return 0;
            if (!chunked)
            {
                if (remaining == 0) { finished = true; return 0; }
                int want = remaining > 0 ? (int)Math.Min(count, remaining) : count;
                int got = await ReadRawAsync(destination, offset, want);
                if (got == 0)
                {
                    if (remaining > 0) throw new IOException("the connection closed before the answer's end");
                    finished = true;
                    return 0;
                }
                if (remaining > 0) remaining -= got;
                return got;
            }
            if (chunkLeft == 0)
            {
                if (chunkNeedsLineEnd)
                {
                    if (await ReadLineAsync() == null) throw Cut();
                    chunkNeedsLineEnd = false;
                }
                string sizeLine = await ReadLineAsync();
                if (sizeLine == null) throw Cut();
                int extension = sizeLine.IndexOf(';');
                string size = (extension >= 0 ? sizeLine.Substring(0, extension) : sizeLine).Trim();
                if (!long.TryParse(size, NumberStyles.AllowHexSpecifier, CultureInfo.InvariantCulture, out chunkLeft) || chunkLeft < 0)
                    throw new IOException("a bad chunk size: " + sizeLine);
                if (chunkLeft == 0)
                {
                    string trailer;
                    do
                    {
                        trailer = await ReadLineAsync();
                        if (trailer == null) throw Cut();
                    } while (trailer.Length > 0);
                    finished = true;
                    return 0;
                }
            }
            int read = await ReadRawAsync(destination, offset, (int)Math.Min(count, chunkLeft));
            if (read == 0) throw Cut();
            chunkLeft -= read;
            if (chunkLeft == 0) chunkNeedsLineEnd = true;
            return read;
        }

        // The whole body, byte for byte.
        public async Task<byte[]> ReadBodyBytesAsync()
        {
            var body = new MemoryStream();
            var part = new byte[BodyPart];
            int read;
            while ((read = await ReadBodyAsync(part, 0, part.Length)) > 0) body.Write(part, 0, read);
            return body.ToArray();
        }

        // The whole body as UTF-8 text.
        public async Task<string> ReadBodyTextAsync()
        {
            return Encoding.UTF8.GetString(await ReadBodyBytesAsync());
        }

        static IOException Cut() { return new IOException("the connection closed before the answer's end"); }

        async Task<int> ReadRawAsync(byte[] destination, int offset, int count)
        {
            if (bufferStart < bufferEnd)
            {
                int take = Math.Min(count, bufferEnd - bufferStart);
                Buffer.BlockCopy(buffer, bufferStart, destination, offset, take);
                bufferStart += take;
                return take;
            }
            return await stream.ReadAsync(destination, offset, count);
        }

        // One line without its CR LF, or null when the connection closed before a line feed.
        async Task<string> ReadLineAsync()
        {
            while (true)
            {
                int end = Array.IndexOf(buffer, (byte)'\n', bufferStart, bufferEnd - bufferStart);
                if (end >= 0)
                {
                    int length = end - bufferStart;
                    if (length > 0 && buffer[end - 1] == '\r') --length;
                    string line = Encoding.ASCII.GetString(buffer, bufferStart, length);
                    bufferStart = end + 1;
                    return line;
                }
                if (bufferStart > 0)
                {
                    Buffer.BlockCopy(buffer, bufferStart, buffer, 0, bufferEnd - bufferStart);
                    bufferEnd -= bufferStart;
                    bufferStart = 0;
                }
                if (bufferEnd == buffer.Length) throw new IOException("an answer line is too long");
                int read = await stream.ReadAsync(buffer, bufferEnd, buffer.Length - bufferEnd);
                if (read == 0) return null;
                bufferEnd += read;
            }
        }

        public void Dispose()
        {
            stream.Dispose();
            connection.Dispose();
        }
    }
}
