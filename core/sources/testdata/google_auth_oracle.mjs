// Google's own OAuth client (google-auth-library) against the fake Google: the consent
// redirect, the PKCE code exchange and a refresh. Prints one JSON line of what it got.
// Arguments: the fake's base address, the client id, the client secret.
import { OAuth2Client } from 'google-auth-library';

const [base, clientId, clientSecret] = process.argv.slice(2);
const client = new OAuth2Client({
  clientId,
  clientSecret,
  redirectUri: 'http://127.0.0.1:9',
  endpoints: { oauth2AuthBaseUrl: `${base}/o/oauth2/v2/auth`, oauth2TokenUrl: `${base}/token` },
});
const pkce = await client.generateCodeVerifierAsync();
const url = client.generateAuthUrl({
  access_type: 'offline',
  prompt: 'consent',
  scope: ['https://www.googleapis.com/auth/photospicker.mediaitems.readonly'],
  code_challenge: pkce.codeChallenge,
  code_challenge_method: 'S256',
  state: 'oracle-state',
});
const consent = await fetch(url, { redirect: 'manual' });
const back = new URL(consent.headers.get('location'));
const { tokens } = await client.getToken({ code: back.searchParams.get('code'), codeVerifier: pkce.codeVerifier });
client.setCredentials({ refresh_token: tokens.refresh_token });
const renewed = await client.getAccessToken();
console.log(JSON.stringify({
  verifier: pkce.codeVerifier,
  challenge: pkce.codeChallenge,
  state: back.searchParams.get('state'),
  access: tokens.access_token,
  refresh: tokens.refresh_token,
  renewed: renewed.token,
}));
