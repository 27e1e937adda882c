// The main of the test programs. It returns from main like the program does, so static
// destructors and the sanitizers' checks at exit run in every test.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
