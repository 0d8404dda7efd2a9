using System.Text;

namespace NpcRecall
{
    // Percent-encodes ids as single path segments and query values. Every byte of the UTF-8
    // form except ASCII letters, digits, '-', '_' and '~' is written as %XX, '.' included, so
    // that "." and ".." stay ids and never become the path steps "here" and "up". Stateless.
    internal static class PathSegments
    {
        public static string Encode(string value)
        {
            var output = new StringBuilder();
            foreach (byte b in Encoding.UTF8.GetBytes(value))
            {
                bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '~';
                if (plain) output.Append((char)b);
                else output.Append('%').Append("0123456789ABCDEF"[b >> 4]).Append("0123456789ABCDEF"[b & 15]);
            }
            return output.ToString();
        }
    }
}
