# Included by ctest after the discovered tests (TEST_INCLUDE_FILES): the longest tests of a run,
# with about their seconds as their cost, so that ctest -j starts them first. One of them started
# last would run on alone at the end of its kind. Once ctest has timed a run in a folder, its own
# figures take over. A name that a build does not hold is passed over.
set_tests_properties(
    WindowXvfb.LongFailuresShowWholeInAWindowGrownForThem
    DeltaPlan.RepeatedBlocksAreIndexedOnceAndFoundTogether
    PROPERTIES COST 27)
set_tests_properties(
    KillFixture.KillsAtManyMomentsNeverCorruptAndResumeFromPieces
    KillFixture.KilledDeltaUpdatesLeaveOldOrNewAndResumeWithoutTheirBytesAgain
    WindowXvfb.PausedForLongerThanTheTimeOutThenResumedFetchesNothingTwice
    PROPERTIES COST 19)
set_tests_properties(
    E2eUpdate.FailuresEndOnTheErrorLine
    E2eUpdate.InstallQuickPathAndPartialUpdate
    LauncherLog.AFailureNamesTheURLAndTheSystemsTextAndNoSecret
    FetchManifest.CompressedFirstPlainAsFallback
    PROPERTIES COST 12)
set_tests_properties(
    WindowXvfb.RetryAfterAFailureStartsANewAttempt
    WindowXvfb.AFailureOffersTheLogAndItsButtonOpensTheFolder
    WindowXvfb.TheFailureStatesRepairButtonChecksEveryFileAndFetchesTheChangedOne
    Upload.RefusesAPublicationThatDoesNotAgreeWithItself
    Upload.NeverGoesBackToAnOlderPublicationButResumesTheSameOne
    SmallFileFetch.TimeOutsFailAfterTwoPasses
    CompressedE2e.AKilledRunFetchesAtMostOneFrameOfTheObjectAgain
    HostileServer.DocumentsBeyondTheirLimitsFailClearly
    RateLimit.FourDownloadsTogetherKeepToTheLimitEverySecond
    PROPERTIES COST 6)
