using System;
using System.Threading.Tasks;
using NUnit.Framework;

namespace NpcRecall.Tests
{
    // The service's refusals and failures surface as NpcRecallException with the status, the
    // body and its error member; the X-Error-Reason header when the service sends one.
    [TestFixture]
    public sealed class FailureTests
    {
        static NpcRecallException Failure(Func<Task> call)
        {
            return Assert.Throws<NpcRecallException>(() => call().GetAwaiter().GetResult());
        }

        [TestCase("unknown source", 500, "Internal Server Error")]
        [TestCase("web page", 403, "web pages")]
        [TestCase("unknown pair", 404, null)]
        [TestCase("shared store", 409, "include_shared")]
        [TestCase("oversized body", 413, "larger than")]
        [TestCase("stream refused", 500, "Internal Server Error")]
        public void StatusIsThrownWithItsBody(string what, int status, string errorContains)
        {
            NpcRecallClient client = SharedService.Instance.Client();
            string player = Requests.Player("failing");
            int pieces = 0;
            Func<Task> call;
            switch (what)
            {
                case "unknown source":
                    call = () => client.ChatAsync(player, "brom", Requests.Chat("hello", responseSource: "gpt-5"));
                    break;
                case "web page":
                    client.Headers["Origin"] = "http://evil.example";
                    call = () => client.SaveAsync(player, "brom", Requests.Save("hello"));
                    break;
                case "unknown pair":
                    call = () => client.MemoriesAsync(player, "nobody");
                    break;
                case "shared store":
                    client.SaveAsync(player, "x_smith", Requests.Save("mine")).GetAwaiter().GetResult();
                    client.SaveAsync(player + "_x", "smith", Requests.Save("theirs")).GetAwaiter().GetResult();
                    call = () => client.ErasePairAsync(player, "x_smith");
                    break;
                case "oversized body":
                    call = () => client.SaveAsync(player, "brom", Requests.Save(new string('a', 3 << 20)));
                    break;
                default:
                    call = () => client.ChatStreamAsync(player, "brom", Requests.Chat("hello", responseSource: "gpt-5"),
                        new ChatStreamHandlers { OnPiece = _ => ++pieces });
                    break;
            }
            NpcRecallException failure = Failure(call);
            Assert.AreEqual(status, failure.Status, failure.Message);
            Assert.IsNotNull(failure.Body);
            if (errorContains != null) StringAssert.Contains(errorContains, failure.Error);
            Assert.IsNull(failure.Step);
            Assert.AreEqual(0, pieces);
            // A 500 says why in its X-Error-Reason header, and the exception carries it.
            if (status == 500) Assert.IsNotEmpty(failure.Reason);
            else Assert.IsNull(failure.Reason);
        }

        [Test]
        public void NoServiceIsStatusZero()
        {
            var client = new NpcRecallClient(1);
            NpcRecallException failure = Failure(() => client.HealthzAsync());
            Assert.AreEqual(0, failure.Status);
            Assert.IsNull(failure.Body);
        }

        [TestCase("X-Note", "a\r\nX-Injected: 1")]
        [TestCase("X-Note\r\nX-Injected", "1")]
        [TestCase("X-Note: x", "1")]
        public void HeadersThatWouldSplitTheRequestAreRefused(string name, string value)
        {
            NpcRecallClient client = SharedService.Instance.Client();
            client.Headers[name] = value;
            Assert.Throws<ArgumentException>(() => client.HealthzAsync().GetAwaiter().GetResult());
        }

        [TestCase("https://127.0.0.1:7777")]
        [TestCase("127.0.0.1:7777")]
        [TestCase("http://127.0.0.1:7777/?x=1")]
        public void BaseUrlsThatAreNotPlainHttpAreRefused(string baseUrl)
        {
            Assert.Throws<ArgumentException>(() => new NpcRecallClient(baseUrl));
        }
    }
}
