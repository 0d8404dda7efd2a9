using System;
using System.Collections.Generic;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The package's own JSON reader and writer.
    [TestFixture]
    public sealed class JsonTests
    {
        [TestCase("\"a\\\"b\\\\c\\/d\\n\\t\\u00e9\"", "a\"b\\c/d\n\té")]
        [TestCase("\"\\ud83d\\ude00 \u00fc\"", "😀 ü")]
        [TestCase(" \"x\" ", "x")]
        public void StringsAreReadWithTheirEscapes(string json, string expected)
        {
            Assert.AreEqual(expected, Json.Parse(json));
        }

        [Test]
        public void ValuesKeepTheirKinds()
        {
            var o = (Dictionary<string, object>)Json.Parse("{\"i\":-42,\"big\":12345678901234,\"d\":2.5e3,\"t\":true,\"f\":false,\"n\":null,\"a\":[1,{\"b\":[]}],\"e\":{}}");
            Assert.AreEqual(-42L, o["i"]);
            Assert.AreEqual(12345678901234L, o["big"]);
            Assert.AreEqual(2500.0, o["d"]);
            Assert.AreEqual(true, o["t"]);
            Assert.AreEqual(false, o["f"]);
            Assert.IsNull(o["n"]);
            var a = (List<object>)o["a"];
            Assert.AreEqual(1L, a[0]);
            Assert.IsEmpty((List<object>)((Dictionary<string, object>)a[1])["b"]);
            Assert.IsEmpty((Dictionary<string, object>)o["e"]);
        }

        [TestCase("")]
        [TestCase("{")]
        [TestCase("{\"a\":1,}")]
        [TestCase("[1 2]")]
        [TestCase("\"unclosed")]
        [TestCase("\"bad \\x escape\"")]
        [TestCase("tru")]
        [TestCase("{} {}")]
        [TestCase("\"raw\ncontrol\"")]
        public void MalformedTextIsRefused(string json)
        {
            Assert.Throws<FormatException>(() => Json.Parse(json));
        }

        [Test]
        public void WrittenValuesReadBackTheSame()
        {
            var value = new Dictionary<string, object>
            {
                { "text", "quote \" backslash \\ newline \n bell \u0007 é 😀" },
                { "number", 0.1 },
                { "whole", 7 },
                { "list", new List<object> { true, null, "x" } },
            };
            string json = Json.Write(value);
            StringAssert.Contains("\\u0007", json);
            var back = (Dictionary<string, object>)Json.Parse(json);
            Assert.AreEqual(value["text"], back["text"]);
            Assert.AreEqual(0.1, back["number"]);
            Assert.AreEqual(7L, back["whole"]);
            Assert.AreEqual(new object[] { true, null, "x" }, ((List<object>)back["list"]).ToArray());
            Assert.Throws<ArgumentException>(() => Json.Write(double.NaN));
        }
    }
}
